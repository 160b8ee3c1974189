#include "share/key_challenge.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/digest.h"
#include "util/url.h"

namespace ovd::share {

std::string canonicalShareLink(std::string_view link) {
  while (!link.empty() && (link.front() == ' ' || link.front() == '\t')) link.remove_prefix(1);
  while (!link.empty() && (link.back() == ' ' || link.back() == '\t')) link.remove_suffix(1);
  link = link.substr(0, link.find('#'));
  link = link.substr(0, link.find('?'));
  auto url = util::URL::parse(link);
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    throw std::invalid_argument("not an http(s) URL with a host");
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view uid = path.substr(path.rfind('/') + 1);
  if (path.empty() || uid.empty()) throw std::invalid_argument("URL without a share identifier");
  return url->origin() + "/" + std::string(uid);
}

std::string shareLinkDigest(std::string_view link) { return crypto::sha256(canonicalShareLink(link)); }

std::string newKeyChallenge(std::string_view linkDigest) {
  std::string challenge(KEY_CHALLENGE_TAG);
  challenge += linkDigest;
  challenge += crypto::randomBytes(KEY_CHALLENGE_NONCE_SIZE);
  return challenge;
}

bool isKeyChallengeFor(std::string_view plaintext, std::string_view linkDigest) {
  return plaintext.size() == KEY_CHALLENGE_SIZE && linkDigest.size() == KEY_CHALLENGE_DIGEST_SIZE &&
         plaintext.substr(0, KEY_CHALLENGE_TAG.size()) == KEY_CHALLENGE_TAG &&
         plaintext.substr(KEY_CHALLENGE_TAG.size(), KEY_CHALLENGE_DIGEST_SIZE) == linkDigest;
}

KeyChallengeLedger::KeyChallengeLedger(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : std::function<Clock::time_point()>(Clock::now)) {}

void KeyChallengeLedger::dropExpired(Clock::time_point now) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.expiry <= now; }),
      entries_.end());
}

void KeyChallengeLedger::remember(std::string_view challenge) {
  std::string digest = crypto::sha256(challenge);
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  dropExpired(now);
  entries_.push_back(Entry{std::move(digest), now + LIFETIME});
  while (entries_.size() > CAPACITY) entries_.pop_front();
}

bool KeyChallengeLedger::accept(std::string_view challenge) {
  std::string digest = crypto::sha256(challenge);
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  dropExpired(now);
  // Every entry is compared, whatever matched before: the time taken says
  // nothing about which entry, if any, matched.
  size_t found = entries_.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    bool match = crypto::constantTimeEquals(digest, entries_[i].digest);
    found = match ? i : found;
  }
  if (found == entries_.size()) return false;
  Entry entry = std::move(entries_[found]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(found));
  entry.expiry = now + LIFETIME;
  entries_.push_back(std::move(entry));
  return true;
}

size_t KeyChallengeLedger::size() {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  dropExpired(now);
  return entries_.size();
}

}  // namespace ovd::share
