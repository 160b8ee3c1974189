#include "service/otp_store.h"

#include <gtest/gtest.h>

namespace ovd::service {
namespace {

TEST(OTPStoreTest, CodesAreBoundToAddressAndLinkAndExpire) {
  OTPStore store(std::chrono::seconds(600));
  auto t = OTPStore::Clock::now();
  store.now = [&] { return t; };
  auto code = store.issue("bob@example.com", "https://x/a").code;
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  EXPECT_TRUE(store.verify("bob@example.com", "https://x/a", *code));
  EXPECT_TRUE(store.verify("bob@example.com", "https://x/a", *code));  // checked again within its life
  EXPECT_FALSE(store.verify("bob@example.com", "https://x/b", *code));
  EXPECT_FALSE(store.verify("carol@example.com", "https://x/a", *code));
  // A new code replaces the old one.
  auto next = store.issue("bob@example.com", "https://x/a").code;
  ASSERT_TRUE(next);
  if (*next != *code) {
    EXPECT_FALSE(store.verify("bob@example.com", "https://x/a", *code));
  }
  EXPECT_TRUE(store.verify("bob@example.com", "https://x/a", *next));
  t += std::chrono::seconds(600);
  EXPECT_FALSE(store.verify("bob@example.com", "https://x/a", *next));
}

TEST(OTPStoreTest, RequestsPerLifetimeAreLimited) {
  OTPStore store(std::chrono::seconds(600));
  auto t = OTPStore::Clock::now();
  store.now = [&] { return t; };
  for (int i = 0; i < OTPStore::MAX_REQUESTS; ++i) EXPECT_TRUE(store.issue("bob@example.com", "L").code);
  EXPECT_EQ(store.issue("bob@example.com", "L").refusal, OTPStore::Refusal::Link);
  EXPECT_TRUE(store.issue("bob@example.com", "M").code);
  t += std::chrono::seconds(601);
  EXPECT_TRUE(store.issue("bob@example.com", "L").code);
}

// Every code is a mail: an address gets a few an hour over all links, the
// service a fixed number in all, and a refused request spends nothing.
TEST(OTPStoreTest, AddressesAndTheServiceHaveHourlyLimitsAcrossLinks) {
  OTPStore store(std::chrono::seconds(600), OTPLimits{4, 6});
  auto t = OTPStore::Clock::now();
  store.now = [&] { return t; };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(store.issue("bob@example.com", "link" + std::to_string(i)).code) << i;
  auto refused = store.issue("bob@example.com", "another link");
  EXPECT_FALSE(refused.code);
  EXPECT_EQ(refused.refusal, OTPStore::Refusal::Address);
  EXPECT_TRUE(store.issue("carol@example.com", "link0").code);
  EXPECT_TRUE(store.issue("dave@example.com", "link0").code);
  EXPECT_EQ(store.issue("erin@example.com", "link0").refusal, OTPStore::Refusal::Service);
  // An hour's share of the allowance comes back with time: 15 minutes give
  // one more code to an address, 10 minutes one more to the service.
  t += std::chrono::minutes(10);
  EXPECT_EQ(store.issue("bob@example.com", "link9").refusal, OTPStore::Refusal::Address);
  EXPECT_TRUE(store.issue("erin@example.com", "link0").code);
  t += std::chrono::minutes(10);
  EXPECT_TRUE(store.issue("bob@example.com", "link9").code);
}

}  // namespace
}  // namespace ovd::service
