// A rate limit per key (a client address, an e-mail address, one key for a
// whole service): `burst` requests at once, then one more each `interval`.
//
// Each key keeps only the time at which its allowance is whole again; a key
// whose allowance is whole is the same as an unknown key, so such keys are
// forgotten in a sweep that runs when the table has doubled since the last
// one (amortised constant work per request, memory bounded by the keys that
// are actually limited).
//
// Not thread-safe: the owner serialises calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace ovd::service {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `burst` >= 1 requests at once, one more every `interval` (> 0).
  RateLimiter(size_t burst, Clock::duration interval);

  // Whether a request of `key` at `now` is within the limit (nothing recorded).
  bool allows(const std::string& key, Clock::time_point now) const;
  // Records a request of `key` at `now` when allows(); returns allows().
  bool take(const std::string& key, Clock::time_point now);
  // How long until `key` may make its next request (zero when it may now).
  Clock::duration wait(const std::string& key, Clock::time_point now) const;

  // Keys currently remembered (tests).
  size_t trackedKeys() const { return full_.size(); }

 private:
  void sweep(Clock::time_point now);

  Clock::duration interval_;
  Clock::duration tolerance_;  // (burst - 1) * interval
  std::unordered_map<std::string, Clock::time_point> full_;  // key -> when its allowance is whole again
  size_t sweepAt_ = 1024;  // table size that triggers the next sweep
};

// The key under which a client address is limited: IPv4 as it is (also
// when written as an IPv4-mapped IPv6 address), IPv6 by its /64 network,
// since one host commonly holds a whole /64. Text that is no address is
// its own key.
std::string clientKey(const std::string& address);

}  // namespace ovd::service
