#include "share/key_challenge.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "crypto/digest.h"

namespace ovd::share {
namespace {

TEST(KeyChallenge, LinksAreCanonicalAsABrowserOriginPlusUid) {
  struct Case {
    const char* link;
    const char* canonical;
  } cases[] = {
      {"http://127.0.0.1:8080/AbCd1234", "http://127.0.0.1:8080/AbCd1234"},
      {"HTTP://Relay.EXAMPLE:80/AbCd1234/", "http://relay.example/AbCd1234"},  // the uid keeps its case
      {"https://relay.example:443/AbCd1234//?x=1#key", "https://relay.example/AbCd1234"},
      {"https://relay.example:80/AbCd1234", "https://relay.example:80/AbCd1234"},
      {"http://relay.example:443/AbCd1234", "http://relay.example:443/AbCd1234"},
      {"http://relay.example:0080/AbCd1234", "http://relay.example/AbCd1234"},
      {"http://relay.example:/AbCd1234", "http://relay.example/AbCd1234"},
      {"  https://bob:secret@relay.example/t/prefix/AbCd1234 ", "https://relay.example/AbCd1234"},
      {"http://[::1]:8080/AbCd1234", "http://[::1]:8080/AbCd1234"},
      {"http://[FE80::1]:80/AbCd1234", "http://[fe80::1]/AbCd1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalShareLink(c.link), c.canonical) << c.link;
  for (const char* bad :
       {"ftp://relay.example/AbCd1234", "relay.example/AbCd1234", "http:///AbCd1234", "http://relay.example",
        "http://relay.example/", "http://relay.example:99999/AbCd1234", "http://relay.example:8o/AbCd1234",
        "http://[::1/AbCd1234", "http://[::1]x/AbCd1234"})
    EXPECT_THROW(canonicalShareLink(bad), std::invalid_argument) << bad;
  EXPECT_EQ(shareLinkDigest("HTTP://Relay.example:80/AbCd1234/"),
            crypto::sha256("http://relay.example/AbCd1234"));
}

TEST(KeyChallenge, ChallengesCarryTagLinkDigestAndAFreshNonce) {
  const std::string here = shareLinkDigest("http://127.0.0.1:8080/AbCd1234");
  const std::string there = shareLinkDigest("http://127.0.0.1:8081/AbCd1234");
  std::string a = newKeyChallenge(here), b = newKeyChallenge(here);
  ASSERT_EQ(a.size(), KEY_CHALLENGE_SIZE);
  EXPECT_EQ(KEY_CHALLENGE_SIZE, 52u);
  EXPECT_EQ(a.substr(0, 4), "ovd1");
  EXPECT_EQ(a.substr(4, 32), here);
  EXPECT_NE(a.substr(36), b.substr(36));
  EXPECT_TRUE(isKeyChallengeFor(a, here));
  EXPECT_FALSE(isKeyChallengeFor(a, there));
  std::string otherTag = a;
  otherTag[3] = '2';
  for (const std::string& bad : {otherTag, a.substr(0, 51), a + "x", here, std::string()})
    EXPECT_FALSE(isKeyChallengeFor(bad, here));
  EXPECT_FALSE(isKeyChallengeFor(a, ""));  // no link to bind to
}

class FakeClock {
 public:
  KeyChallengeLedger::Clock::time_point now() const { return now_; }
  void advance(std::chrono::seconds by) { now_ += by; }

 private:
  KeyChallengeLedger::Clock::time_point now_{std::chrono::hours(1)};
};

TEST(KeyChallenge, LedgerForgetsChallengesAfterTheirLifetime) {
  FakeClock clock;
  KeyChallengeLedger ledger([&] { return clock.now(); });
  const std::string digest = shareLinkDigest("http://127.0.0.1:8080/AbCd1234");
  std::string idle = newKeyChallenge(digest), used = newKeyChallenge(digest);
  ledger.remember(idle);
  ledger.remember(used);
  EXPECT_FALSE(ledger.accept(newKeyChallenge(digest)));  // never issued
  clock.advance(std::chrono::seconds(500));
  EXPECT_TRUE(ledger.accept(used));
  EXPECT_TRUE(ledger.accept(used));          // a proof is sent with every request
  clock.advance(std::chrono::seconds(100));  // 600 s after the issue
  EXPECT_FALSE(ledger.accept(idle));
  EXPECT_TRUE(ledger.accept(used));  // 100 s after its last use
  clock.advance(KeyChallengeLedger::LIFETIME);
  EXPECT_FALSE(ledger.accept(used));
  EXPECT_EQ(ledger.size(), 0u);
}

TEST(KeyChallenge, LedgerKeepsTheNewestAndTheRecentlyUsed) {
  FakeClock clock;
  KeyChallengeLedger ledger([&] { return clock.now(); });
  const std::string digest = shareLinkDigest("http://127.0.0.1:8080/AbCd1234");
  std::vector<std::string> issued;
  for (size_t i = 0; i < KeyChallengeLedger::CAPACITY; ++i) {
    issued.push_back(newKeyChallenge(digest));
    ledger.remember(issued.back());
  }
  EXPECT_TRUE(ledger.accept(issued[0]));  // now the most recently used
  for (int i = 0; i < 2; ++i) ledger.remember(newKeyChallenge(digest));
  EXPECT_EQ(ledger.size(), KeyChallengeLedger::CAPACITY);
  EXPECT_FALSE(ledger.accept(issued[1]));
  EXPECT_FALSE(ledger.accept(issued[2]));
  EXPECT_TRUE(ledger.accept(issued[0]));
  EXPECT_TRUE(ledger.accept(issued[3]));
}

}  // namespace
}  // namespace ovd::share
