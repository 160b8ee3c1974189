#include "service/otp_store.h"

#include <gtest/gtest.h>

namespace ovd::service {
namespace {

TEST(OTPStoreTest, CodesAreBoundToAddressAndLinkAndExpire) {
  OTPStore store(std::chrono::seconds(600));
  auto t = OTPStore::Clock::now();
  store.now = [&] { return t; };
  auto code = store.issue("bob@example.com", "https://x/a");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  EXPECT_TRUE(store.verify("bob@example.com", "https://x/a", *code));
  EXPECT_TRUE(store.verify("bob@example.com", "https://x/a", *code));  // checked again within its life
  EXPECT_FALSE(store.verify("bob@example.com", "https://x/b", *code));
  EXPECT_FALSE(store.verify("carol@example.com", "https://x/a", *code));
  // A new code replaces the old one.
  auto next = store.issue("bob@example.com", "https://x/a");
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
  for (int i = 0; i < OTPStore::MAX_REQUESTS; ++i) EXPECT_TRUE(store.issue("bob@example.com", "L"));
  EXPECT_FALSE(store.issue("bob@example.com", "L"));
  EXPECT_TRUE(store.issue("bob@example.com", "M"));
  t += std::chrono::seconds(601);
  EXPECT_TRUE(store.issue("bob@example.com", "L"));
}

}  // namespace
}  // namespace ovd::service
