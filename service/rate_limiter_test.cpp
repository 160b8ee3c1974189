/*
 * Drives the limiter with explicit time points instead of the clock. The tests check the
 * burst-then-interval rule and that a long pause refills only the burst. They also check that
 * swept keys come back with a whole allowance, and how clientKey rewrites IPv4, IPv4-mapped and
 * IPv6 text.
 */
#include "service/rate_limiter.h"

#include <gtest/gtest.h>

namespace ovd::service {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, ABurstThenOneRequestPerInterval) {
  RateLimiter limiter(3, 10s);
  auto t = RateLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take("a", t)) << i;
  EXPECT_FALSE(limiter.allows("a", t));
  EXPECT_FALSE(limiter.take("a", t));
  // After three takes at t the key's time is t+30s, 10 s beyond the 20 s tolerance.
  EXPECT_EQ(limiter.wait("a", t), 10s);
  EXPECT_TRUE(limiter.take("b", t));  // keys are independent
  EXPECT_FALSE(limiter.take("a", t + 9s));
  EXPECT_EQ(limiter.wait("a", t + 9s), 1s);
  // At t+10s the time lies 20 s ahead, exactly the tolerance, so one request passes and moves it
  // to 30 s ahead again.
  EXPECT_TRUE(limiter.take("a", t + 10s));
  EXPECT_FALSE(limiter.take("a", t + 10s));
  // A long pause refills the whole burst, never more.
  t += 1h;
  // An hour later the stored time is in the past, so max(time, now) restores exactly three
  // requests.
  EXPECT_EQ(limiter.wait("a", t), 0s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take("a", t)) << i;
  EXPECT_FALSE(limiter.take("a", t));
}

TEST(RateLimiterTest, KeysWithAWholeAllowanceAreForgotten) {
  RateLimiter limiter(2, 1s);
  auto t = RateLimiter::Clock::now();
  // Each key's time is t+1s, so sweeps at t keep every key; the threshold grows 1024, 2048, 4096,
  // 8192 while 5000 keys remain.
  for (int i = 0; i < 5000; ++i) limiter.take("old" + std::to_string(i), t);
  EXPECT_GE(limiter.trackedKeys(), 1024u);
  // Later requests from other keys sweep out the ones whose allowance is whole again.
  t += 2s;
  // At t+2s every old time has passed; the table reaches 8192 during this loop, and that sweep
  // removes all 5000 old keys.
  for (int i = 0; i < 4000; ++i) limiter.take("new" + std::to_string(i), t);
  EXPECT_EQ(limiter.trackedKeys(), 4000u);  // only the new keys
  // old1 was forgotten, so it again has its full burst of 2.
  EXPECT_TRUE(limiter.take("old1", t));
  EXPECT_TRUE(limiter.take("old1", t));
  EXPECT_FALSE(limiter.take("old1", t));
}

TEST(RateLimiterTest, ClientKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:3::1", "2001:0db8:0001:0003::/64"},
      {"::1", "0000:0000:0000:0000::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(clientKey(address), key) << address;
}

}  // namespace
}  // namespace ovd::service
