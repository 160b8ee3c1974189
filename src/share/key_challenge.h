// Key challenges bound to one share link. A recipient proves that it holds a
// private key by sending back the plaintext of a challenge the share
// encrypted under the matching public key. The plaintext names the link it
// was made for:
//
//   "ovd1" (4 bytes) || SHA-256 of the canonical share link (32) || random nonce (16)
//
// so a recipient that checks the link before answering never hands one share
// a proof it could replay at another share listing the same key, and the
// share accepts only plaintexts it issued itself, recently (KeyChallengeLedger).
// 52 bytes fit RSA-OAEP with SHA-256 under any key of 1024 bits or more.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ovd::share {

inline constexpr std::string_view KEY_CHALLENGE_TAG = "ovd1";
inline constexpr size_t KEY_CHALLENGE_DIGEST_SIZE = 32;
inline constexpr size_t KEY_CHALLENGE_NONCE_SIZE = 16;
inline constexpr size_t KEY_CHALLENGE_SIZE =
    KEY_CHALLENGE_TAG.size() + KEY_CHALLENGE_DIGEST_SIZE + KEY_CHALLENGE_NONCE_SIZE;

// The form of a share link that challenges are bound to:
// "scheme://host[:port]/uid" with scheme and host in lower case, the port
// dropped when it is the scheme's default, and uid the last non-empty path
// segment (a path prefix, user information, query, fragment and trailing
// slashes are dropped). A browser page computes the same text from
// location.origin + "/" + uid. Throws std::invalid_argument for a text that is
// not an http(s) URL with a host and a uid.
std::string canonicalShareLink(std::string_view link);

// The raw SHA-256 of canonicalShareLink(link); throws as it does.
std::string shareLinkDigest(std::string_view link);

// A new challenge plaintext for the link whose digest is `linkDigest`, with a
// nonce from the CSPRNG.
std::string newKeyChallenge(std::string_view linkDigest);

// Whether `plaintext` is a challenge of this format bound to `linkDigest`.
bool isKeyChallengeFor(std::string_view plaintext, std::string_view linkDigest);

// The challenges one share issued recently, kept as SHA-256 digests only.
// An entry lives LIFETIME from its issue or its last accepted use, and at
// most CAPACITY entries are kept (the least recently issued or used goes
// first), so a flood of challenge requests cannot grow memory. Thread-safe:
// every operation holds mutex_ for its whole run.
class KeyChallengeLedger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds LIFETIME{600};
  static constexpr size_t CAPACITY = 256;

  // `now` stands in for the clock (tests); null means Clock::now.
  explicit KeyChallengeLedger(std::function<Clock::time_point()> now = nullptr);

  // Remembers an issued challenge plaintext.
  void remember(std::string_view challenge);
  // True when `challenge` is one remembered and not expired; its lifetime
  // then starts again. Every entry is compared, in constant time.
  bool accept(std::string_view challenge);
  // The number of entries not yet expired.
  size_t size();

 private:
  struct Entry {
    std::string digest;  // SHA-256 of the plaintext
    Clock::time_point expiry;
  };
  void dropExpired(Clock::time_point now);  // with mutex_ held

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::deque<Entry> entries_;  // least recently issued or used first; guarded by mutex_
};

}  // namespace ovd::share
