#include "service/token_store.h"

#include <gtest/gtest.h>

namespace ovd::service {
namespace {

using namespace std::chrono_literals;

struct TokenStoreTest : ::testing::Test {
  TokenStoreTest() { store.now = [this] { return t; }; }
  TokenStore::Clock::time_point t = TokenStore::Clock::now();
  TokenStore store{std::string(32, 'k'), 600s};
};

TEST_F(TokenStoreTest, TokensCarryTheirExpiryAndAreBoundToTheKey) {
  std::string token = store.issue();
  EXPECT_LE(token.size(), 90u);  // fits the relay's 256-byte Authenticate frame with room to spare
  auto claims = store.verify(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(token.substr(0, token.find('.')), std::to_string(claims->expiry.time_since_epoch().count()));
  EXPECT_NE(store.issue(), token);
  EXPECT_TRUE(store.valid(token));

  TokenStore sameKey(std::string(32, 'k'), 600s);
  TokenStore otherKey(std::string(32, 'K'), 600s);
  EXPECT_TRUE(sameKey.valid(token));  // relays sharing the key accept each other's tokens
  EXPECT_FALSE(otherKey.valid(token));
  EXPECT_THROW(TokenStore(std::string(TokenStore::MIN_KEY_BYTES - 1, 'k'), 600s), std::invalid_argument);

  t += 599s;
  EXPECT_TRUE(store.valid(token));
  t += 1s;
  EXPECT_FALSE(store.valid(token));
  EXPECT_TRUE(store.verify(token));  // still ours, only expired
}

TEST_F(TokenStoreTest, AnyChangeBreaksTheSignature) {
  const std::string token = store.issue();
  std::vector<std::string> bad = {"", ".", "..", token + "x", token.substr(1), "1" + token,
                                  "99999999999999." + token.substr(token.find('.') + 1)};
  for (size_t i = 0; i < token.size(); ++i) {
    std::string changed = token;
    changed[i] = changed[i] == 'A' ? 'B' : (changed[i] == '.' ? '_' : 'A');
    bad.push_back(changed);
  }
  for (const auto& b : bad) {
    EXPECT_FALSE(store.verify(b)) << b;
    EXPECT_FALSE(store.consume(b)) << b;
  }
}

TEST_F(TokenStoreTest, ATokenIsConsumedOnceAndItsNonceForgottenWhenItExpires) {
  std::string token = store.issue();
  EXPECT_TRUE(store.consume(token));
  EXPECT_FALSE(store.consume(token));
  EXPECT_EQ(store.usedCount(), 1u);
  t += 600s;
  EXPECT_FALSE(store.consume(token));  // expired: refused, not remembered
  EXPECT_EQ(store.usedCount(), 0u);
}

// Many live tokens: issuing, checking and consuming stay cheap per call
// (a store that scanned its used nonces on every call would take minutes
// here), and expired nonces go in one step once their time has passed.
TEST_F(TokenStoreTest, ManyUsedTokensExpireWithoutPilingUp) {
  constexpr int COUNT = 100000;
  std::vector<std::string> tokens;
  tokens.reserve(COUNT);
  for (int i = 0; i < COUNT; ++i) {
    if (i % 500 == 0) t += 1s;  // issued over 200 s: expiries spread out
    tokens.push_back(store.issue());
    ASSERT_TRUE(store.consume(tokens.back()));
  }
  EXPECT_EQ(store.usedCount(), static_cast<size_t>(COUNT));
  EXPECT_FALSE(store.consume(tokens.front()));
  EXPECT_FALSE(store.consume(tokens.back()));
  t += 500s;  // the first 100 seconds' tokens have expired, the rest live
  EXPECT_EQ(store.usedCount(), static_cast<size_t>(COUNT / 2));
  EXPECT_FALSE(store.consume(tokens.back()));
  t += 100s;
  EXPECT_TRUE(store.consume(store.issue()));
  EXPECT_EQ(store.usedCount(), 1u);
}

}  // namespace
}  // namespace ovd::service
