#include "service/token_store.h"

#include "crypto/digest.h"

namespace ovd::service {

TokenStore::TokenStore(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

std::string TokenStore::fingerprint(const std::string& token) { return crypto::sha256Hex(token); }

std::string TokenStore::issue() {
  std::string token = crypto::base64UrlEncode(crypto::randomBytes(32));
  std::lock_guard lock(mutex_);
  auto t = now();
  dropExpired(t);
  expiries_[fingerprint(token)] = t + lifetime_;
  return token;
}

bool TokenStore::valid(const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  auto t = now();
  dropExpired(t);
  return expiries_.count(fingerprint(token)) > 0;
}

void TokenStore::dropExpired(Clock::time_point t) {
  for (auto it = expiries_.begin(); it != expiries_.end();) {
    it = it->second <= t ? expiries_.erase(it) : std::next(it);
  }
}

}  // namespace ovd::service
