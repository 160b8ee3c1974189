// One-time codes for recipient e-mail verification. A code is bound to one
// address and one share link, lives for a fixed time and may be checked again
// within it (a share checks it on each request that carries it); a few wrong
// guesses void it. Only a digest of each code is kept.
//
// Each code is an e-mail sent, so issuing is limited three ways: per address
// and link (MAX_REQUESTS per lifetime), per address over all links, and for
// the whole service (both per hour, set by OTPLimits).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/rate_limiter.h"

namespace ovd::service {

struct OTPLimits {
  size_t perAddressPerHour = 10;  // codes for one address, over all links
  size_t perHour = 500;           // codes of the whole service
};

class OTPStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int CODE_DIGITS = 6;
  static constexpr int MAX_FAILED_CHECKS = 5;  // wrong codes before a code is void
  static constexpr int MAX_REQUESTS = 5;       // codes per address and link per lifetime

  explicit OTPStore(std::chrono::seconds lifetime = std::chrono::seconds(600), OTPLimits limits = {});

  // Which limit refused a code.
  enum class Refusal { None, Link, Address, Service };
  struct Issued {
    std::optional<std::string> code;  // absent when refused
    Refusal refusal = Refusal::None;
  };
  // A new code for (email, link), replacing an earlier one; refused when this
  // pair already asked for MAX_REQUESTS codes within one lifetime, or when
  // the address or the service used up its hourly allowance. A refused
  // request counts towards no limit.
  Issued issue(const std::string& email, const std::string& link);
  // Whether `code` is the live code of (email, link). A wrong code counts
  // towards MAX_FAILED_CHECKS.
  bool verify(const std::string& email, const std::string& link, const std::string& code);
  std::chrono::seconds lifetime() const { return lifetime_; }

  // Injected by tests.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  struct Entry {
    std::string digest;  // of the live code; empty once voided
    Clock::time_point expiry;
    int failures = 0;
    Clock::time_point windowStart;
    int requests = 0;
  };
  static std::string key(const std::string& email, const std::string& link);
  void dropExpired(Clock::time_point t);

  std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  RateLimiter perAddress_;  // keyed by the address's digest
  RateLimiter service_;     // one key for everything
};

}  // namespace ovd::service
