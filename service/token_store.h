// Tunnel tokens issued by the service.
//
// A token is self-contained and signed with the service key:
//   "{expiry}.{nonce}.{mac}"
// expiry: Unix time in decimal seconds; nonce: 16 random bytes, base64url;
// mac: HMAC-SHA256 under the service key of "{expiry}.{nonce}", base64url.
// Issuing one touches no shared state, and any relay holding the key can
// check it, so several relays may share one API.
//
// A token opens one tunnel: a relay consumes its nonce when a control
// connection authenticates with it. Used nonces are remembered until their
// token expires (after that the token is refused anyway), kept in expiry
// order so that forgetting them costs nothing in the ordinary case. Each
// relay process remembers its own used nonces.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace ovd::service {

class TokenStore {
 public:
  using Clock = std::chrono::system_clock;
  // Shortest accepted service key, in bytes.
  static constexpr size_t MIN_KEY_BYTES = 16;

  // `key`: the service key (at least MIN_KEY_BYTES; std::invalid_argument
  // otherwise). Tokens live for `lifetime`.
  TokenStore(std::string key, std::chrono::seconds lifetime);

  // A fresh random service key, for a service that was given none.
  static std::string randomKey();

  // A new token valid for the store's lifetime. Thread-safe; takes no lock.
  std::string issue() const;

  // A token signed with this store's key, as read from it.
  struct Claims {
    std::chrono::sys_seconds expiry;
    std::string nonce;
  };
  // The claims of `token` when it is well formed and its signature holds,
  // whether or not it has expired; absent otherwise. Takes no lock.
  std::optional<Claims> verify(const std::string& token) const;
  // Signed here and not expired.
  bool valid(const std::string& token) const;

  // Marks a valid token used. True the first time; false for a token that
  // is forged, expired or was consumed before. Thread-safe.
  bool consume(const std::string& token);
  // Nonces remembered as used (expired ones are dropped on the next call).
  size_t usedCount();

  std::chrono::seconds lifetime() const { return lifetime_; }
  // SHA-256 of a token, the identity under which tunnels remember it.
  static std::string fingerprint(const std::string& token);

  // Injected by tests; set before the store is shared between threads.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  std::string sign(const std::string& payload) const;
  std::chrono::sys_seconds nowSeconds() const;
  void dropExpired(std::chrono::sys_seconds t);  // caller holds mutex_

  const std::string key_;
  const std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::unordered_set<std::string> used_;                  // nonces consumed and not yet expired
  std::multimap<std::chrono::sys_seconds, std::string> byExpiry_;  // the same nonces, by their token's expiry
};

}  // namespace ovd::service
