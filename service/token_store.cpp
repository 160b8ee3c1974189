/*
 * Issues and checks self-contained tunnel tokens of the form "expiry.nonce.mac", where the MAC is
 * the HMAC-SHA256 under key_ of everything before the last dot. verify and valid need no stored
 * state. consume adds one-time use by remembering each accepted nonce, under the mutex, until its
 * expiry passes; dropExpired then forgets it.
 */
#include "service/token_store.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/digest.h"

namespace ovd::service {
namespace {

constexpr size_t NONCE_BYTES = 16;
constexpr size_t NONCE_CHARS = 22;  // base64url of 16 bytes, unpadded
constexpr size_t MAC_CHARS = 43;    // base64url of 32 bytes, unpadded
// Capping the expiry field at 12 digits keeps std::stoll in verify within range.
constexpr size_t MAX_EXPIRY_DIGITS = 12;

bool isBase64Url(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

TokenStore::TokenStore(std::string key, std::chrono::seconds lifetime) : key_(std::move(key)), lifetime_(lifetime) {
  if (key_.size() < MIN_KEY_BYTES) throw std::invalid_argument("the token key is too short");
}

std::string TokenStore::randomKey() { return crypto::randomBytes(32); }

std::string TokenStore::fingerprint(const std::string& token) { return crypto::sha256Hex(token); }

std::string TokenStore::sign(const std::string& payload) const {
  return crypto::base64UrlEncode(crypto::hmacSha256(key_, payload));
}

// Times are floored to whole seconds, so issue's expiry and every comparison against it use the
// same granularity.
std::chrono::sys_seconds TokenStore::nowSeconds() const { return std::chrono::floor<std::chrono::seconds>(now()); }

std::string TokenStore::issue() const {
  auto expiry = (nowSeconds() + lifetime_).time_since_epoch().count();
  std::string payload = std::to_string(expiry) + "." + crypto::base64UrlEncode(crypto::randomBytes(NONCE_BYTES));
  return payload + "." + sign(payload);
}

std::optional<TokenStore::Claims> TokenStore::verify(const std::string& token) const {
  auto firstDot = token.find('.');
  if (firstDot == 0 || firstDot == std::string::npos || firstDot > MAX_EXPIRY_DIGITS) return std::nullopt;
  // For example, a token with a 10-digit expiry must be exactly 10+1+22+1+43 = 77 characters long,
  // with its second dot at index 33.
  if (token.size() != firstDot + 1 + NONCE_CHARS + 1 + MAC_CHARS || token[firstDot + 1 + NONCE_CHARS] != '.')
    return std::nullopt;
  std::string expiry = token.substr(0, firstDot);
  std::string nonce = token.substr(firstDot + 1, NONCE_CHARS);
  std::string mac = token.substr(firstDot + 2 + NONCE_CHARS);
  if (!std::all_of(expiry.begin(), expiry.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !isBase64Url(nonce) || !isBase64Url(mac))
    return std::nullopt;
  // The MAC covers the expiry, the dot and the nonce, so changing any expiry digit makes it
  // mismatch.
  if (!crypto::constantTimeEquals(mac, sign(token.substr(0, firstDot + 1 + NONCE_CHARS)))) return std::nullopt;
  return Claims{std::chrono::sys_seconds(std::chrono::seconds(std::stoll(expiry))), nonce};
}

bool TokenStore::valid(const std::string& token) const {
  auto claims = verify(token);
  // Only the signature and expiry are checked, and the token is not marked used. An expiry equal
  // to now already counts as past.
  return claims && claims->expiry > nowSeconds();
}

bool TokenStore::consume(const std::string& token) {
  auto claims = verify(token);
  if (!claims) return false;
  auto t = nowSeconds();
  if (claims->expiry <= t) return false;
  std::lock_guard lock(mutex_);
  dropExpired(t);
  // A nonce already in used_ means the token was consumed before. dropExpired removes only nonces
  // whose expiry has passed, and such tokens fail the expiry check above. So reuse is refused for
  // the token's whole life.
  if (!used_.insert(claims->nonce).second) return false;
  // byExpiry_ is kept in step with used_ so that dropExpired can find nonces by expiry.
  byExpiry_.emplace(claims->expiry, claims->nonce);
  return true;
}

size_t TokenStore::usedCount() {
  std::lock_guard lock(mutex_);
  dropExpired(nowSeconds());
  return used_.size();
}

void TokenStore::dropExpired(std::chrono::sys_seconds t) {
  // Oldest first: the loop stops at the first nonce still alive.
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= t) {
    used_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

}  // namespace ovd::service
