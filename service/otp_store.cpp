/*
 * Issues and checks six-digit one-time codes per (address, link) pair and stores only their
 * SHA-256 digests. issue draws a code and then takes mutex_. It sweeps stale entries and checks
 * the pair, address and service limits in that order. Only when all three pass does it charge both
 * RateLimiters and store the code. verify uses the same map and lock and counts wrong guesses
 * against the entry.
 */
#include "service/otp_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "crypto/digest.h"

namespace ovd::service {

namespace {
// Turns an hourly count into a RateLimiter whose burst is the count and whose refill interval is
// one hour divided by it. A count of 0 is raised to 1, so the constructor's check never fails. For
// example, 4 per hour gives a burst of 4 and one more code every 15 minutes.
RateLimiter hourly(size_t count) {
  count = std::max<size_t>(1, count);
  return RateLimiter(count, std::chrono::duration_cast<RateLimiter::Clock::duration>(std::chrono::hours(1)) /
                                static_cast<int64_t>(count));
}
}  // namespace

OTPStore::OTPStore(std::chrono::seconds lifetime, OTPLimits limits)
    : lifetime_(lifetime), perAddress_(hourly(limits.perAddressPerHour)), service_(hourly(limits.perHour)) {}

// Both parts are hashed, so the map holds no address or link in clear text; the two hex digests
// have a fixed length, so the joined key is unambiguous.
std::string OTPStore::key(const std::string& email, const std::string& link) {
  return crypto::sha256Hex(email) + ":" + crypto::sha256Hex(link);
}

OTPStore::Issued OTPStore::issue(const std::string& email, const std::string& link) {
  // A uniform number below 10^6 by rejection sampling over 32 random bits.
  uint32_t value = 0;
  constexpr uint32_t RANGE = 1000000;
  // LIMIT is the largest multiple of 10^6 not above UINT32_MAX; values at or above it are drawn
  // again, so each remainder modulo 10^6 is equally likely.
  constexpr uint32_t LIMIT = UINT32_MAX - UINT32_MAX % RANGE;
  do {
    std::string bytes = crypto::randomBytes(4);
    value = 0;
    // Joins the four bytes big-endian into one 32-bit value.
    for (unsigned char c : bytes) value = (value << 8) | c;
  } while (value >= LIMIT);
  // Six digits plus the terminator fit in eight bytes, and "%06u" keeps leading zeros, so 42
  // becomes "000042".
  char code[8];
  std::snprintf(code, sizeof code, "%06u", value % RANGE);

  std::lock_guard lock(mutex_);
  auto t = now();
  dropExpired(t);
  const std::string addressKey = crypto::sha256Hex(email);
  const std::string pairKey = key(email, link);
  // The pair limit applies only while its window is still open, so a pair whose window has passed
  // counts as fresh.
  if (auto it = entries_.find(pairKey); it != entries_.end() && it->second.requests >= MAX_REQUESTS &&
                                        t - it->second.windowStart < lifetime_)
    return {std::nullopt, Refusal::Link};
  // Both limiters are asked before either is charged, so a refusal by the service limit costs the
  // address nothing.
  if (!perAddress_.allows(addressKey, t)) return {std::nullopt, Refusal::Address};
  if (!service_.allows("", t)) return {std::nullopt, Refusal::Service};
  perAddress_.take(addressKey, t);
  service_.take("", t);
  Entry& entry = entries_[pairKey];
  // A new entry (requests 0) or a lapsed window starts a new window at t; otherwise the count
  // keeps growing inside the current window.
  if (entry.requests == 0 || t - entry.windowStart >= lifetime_) {
    entry.windowStart = t;
    entry.requests = 0;
  }
  ++entry.requests;
  // Overwriting the digest replaces any earlier code, and resetting failures gives the new code
  // its full number of guesses.
  entry.digest = crypto::sha256Hex(code);
  entry.expiry = t + lifetime_;
  entry.failures = 0;
  return {std::string(code), Refusal::None};
}

bool OTPStore::verify(const std::string& email, const std::string& link, const std::string& code) {
  std::lock_guard lock(mutex_);
  auto t = now();
  dropExpired(t);
  auto it = entries_.find(key(email, link));
  // A voided code (empty digest) or an expired one fails without counting as a failure.
  if (it == entries_.end() || it->second.digest.empty() || it->second.expiry <= t) return false;
  Entry& entry = it->second;
  // A match leaves the entry unchanged, so the same code keeps passing until it expires.
  if (crypto::constantTimeEquals(entry.digest, crypto::sha256Hex(code))) return true;
  // The fifth wrong guess empties the digest, which voids the code; a later issue can still
  // replace it.
  if (++entry.failures >= MAX_FAILED_CHECKS) entry.digest.clear();
  return false;
}

// An entry is erased only when its code is gone and its request window has also passed, so the
// per-pair count outlives a voided or expired code until the window ends.
void OTPStore::dropExpired(Clock::time_point t) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    bool codeGone = e.digest.empty() || e.expiry <= t;
    bool windowGone = t - e.windowStart >= lifetime_;
    it = codeGone && windowGone ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace ovd::service
