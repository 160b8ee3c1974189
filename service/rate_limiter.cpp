/*
 * Implements the per-key limiter, plus the key under which a client address is limited. Each key
 * stores only the time at which its allowance is whole again. take checks allows and then pushes
 * that time one interval further. wait reports how far the time lies beyond the burst tolerance.
 * sweep drops keys whose time has already passed.
 */
#include "service/rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ovd::service {

RateLimiter::RateLimiter(size_t burst, Clock::duration interval)
    : interval_(interval), tolerance_(interval * static_cast<int64_t>(burst > 0 ? burst - 1 : 0)) {
  if (burst == 0 || interval <= Clock::duration::zero()) throw std::invalid_argument("invalid rate limit");
}

// Each request moves the key's "whole again" time one interval further; a
// request is allowed while that time, moved once more, lies no more than
// the burst's tolerance ahead of now.
bool RateLimiter::allows(const std::string& key, Clock::time_point now) const {
  auto it = full_.find(key);
  if (it == full_.end()) return true;
  // Taking max with now makes a past time count as fully refilled. With a burst of 3 and a 10 s
  // interval, three takes at t put the time at t+30s; that is 30 s ahead, more than the 20 s
  // tolerance, so the next request is refused.
  return std::max(it->second, now) - now <= tolerance_;
}

bool RateLimiter::take(const std::string& key, Clock::time_point now) {
  if (!allows(key, now)) return false;
  // An unknown key starts at now, and max lifts an old time up to now, so idle time refills at
  // most the whole burst.
  auto [it, added] = full_.try_emplace(key, now);
  it->second = std::max(it->second, now) + interval_;
  // Only insertions can trigger a sweep, and the sweep resets the threshold to 1024 or twice the
  // surviving keys, whichever is larger.
  if (added && full_.size() >= sweepAt_) sweep(now);
  return true;
}

RateLimiter::Clock::duration RateLimiter::wait(const std::string& key, Clock::time_point now) const {
  auto it = full_.find(key);
  if (it == full_.end()) return Clock::duration::zero();
  auto ahead = std::max(it->second, now) - now;
  // A time of t+30s with a 20 s tolerance gives a wait of 10 s at t.
  return ahead > tolerance_ ? ahead - tolerance_ : Clock::duration::zero();
}

void RateLimiter::sweep(Clock::time_point now) {
  std::erase_if(full_, [now](const auto& entry) { return entry.second <= now; });
  sweepAt_ = std::max<size_t>(1024, full_.size() * 2);
}

std::string clientKey(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
  in6_addr v6{};
  // Text that parses as neither family is returned unchanged.
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  const unsigned char* b = v6.s6_addr;
  // Ten zero bytes followed by ff ff mark an IPv4-mapped address, whose last four bytes are
  // printed as dotted IPv4.
  bool mapped = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff && b[11] == 0xff;
  char text[64];
  if (mapped) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  } else {
    // Prints the first eight bytes as four zero-padded hex groups with "::/64", so every address
    // in one /64 shares a key.
    std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1], b[2], b[3], b[4], b[5],
                  b[6], b[7]);
  }
  return text;
}

}  // namespace ovd::service
