// Tunnel tokens issued by the service. Only a digest of each token is kept,
// so the store never holds a usable credential.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ovd::service {

class TokenStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TokenStore(std::chrono::seconds lifetime);

  // A new random token valid for the store's lifetime.
  std::string issue();
  // Whether `token` was issued here and has not expired.
  bool valid(const std::string& token);
  std::chrono::seconds lifetime() const { return lifetime_; }
  // SHA-256 of a token, the identity under which tunnels remember it.
  static std::string fingerprint(const std::string& token);

  // Injected by tests.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  void dropExpired(Clock::time_point t);

  std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> expiries_;  // fingerprint -> expiry
};

}  // namespace ovd::service
