#include "service/otp_store.h"

#include <cstdint>
#include <cstdio>

#include "crypto/digest.h"

namespace ovd::service {

OTPStore::OTPStore(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

std::string OTPStore::key(const std::string& email, const std::string& link) {
  return crypto::sha256Hex(email) + ":" + crypto::sha256Hex(link);
}

std::optional<std::string> OTPStore::issue(const std::string& email, const std::string& link) {
  // A uniform number below 10^6 by rejection sampling over 32 random bits.
  uint32_t value = 0;
  constexpr uint32_t RANGE = 1000000;
  constexpr uint32_t LIMIT = UINT32_MAX - UINT32_MAX % RANGE;
  do {
    std::string bytes = crypto::randomBytes(4);
    value = 0;
    for (unsigned char c : bytes) value = (value << 8) | c;
  } while (value >= LIMIT);
  char code[8];
  std::snprintf(code, sizeof code, "%06u", value % RANGE);

  std::lock_guard lock(mutex_);
  auto t = now();
  dropExpired(t);
  Entry& entry = entries_[key(email, link)];
  if (entry.requests == 0 || t - entry.windowStart >= lifetime_) {
    entry.windowStart = t;
    entry.requests = 0;
  }
  if (entry.requests >= MAX_REQUESTS) return std::nullopt;
  ++entry.requests;
  entry.digest = crypto::sha256Hex(code);
  entry.expiry = t + lifetime_;
  entry.failures = 0;
  return std::string(code);
}

bool OTPStore::verify(const std::string& email, const std::string& link, const std::string& code) {
  std::lock_guard lock(mutex_);
  auto t = now();
  dropExpired(t);
  auto it = entries_.find(key(email, link));
  if (it == entries_.end() || it->second.digest.empty() || it->second.expiry <= t) return false;
  Entry& entry = it->second;
  if (crypto::constantTimeEquals(entry.digest, crypto::sha256Hex(code))) return true;
  if (++entry.failures >= MAX_FAILED_CHECKS) entry.digest.clear();
  return false;
}

void OTPStore::dropExpired(Clock::time_point t) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    bool codeGone = e.digest.empty() || e.expiry <= t;
    bool windowGone = t - e.windowStart >= lifetime_;
    it = codeGone && windowGone ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace ovd::service
