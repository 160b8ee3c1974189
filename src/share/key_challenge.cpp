#include "share/key_challenge.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "crypto/digest.h"

namespace ovd::share {

namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The port of an authority's ":port" part: absent when empty, else 1 to 5
// digits naming a port number.
std::optional<unsigned> parsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    throw std::invalid_argument("invalid port");
  unsigned port = 0;
  for (char c : digits) port = port * 10 + static_cast<unsigned>(c - '0');
  if (port > 65535) throw std::invalid_argument("invalid port");
  return port;
}

}  // namespace

std::string canonicalShareLink(std::string_view link) {
  while (!link.empty() && (link.front() == ' ' || link.front() == '\t')) link.remove_prefix(1);
  while (!link.empty() && (link.back() == ' ' || link.back() == '\t')) link.remove_suffix(1);
  link = link.substr(0, link.find('#'));
  link = link.substr(0, link.find('?'));
  auto schemeEnd = link.find("://");
  if (schemeEnd == std::string_view::npos) throw std::invalid_argument("not an http(s) URL");
  std::string scheme = lowerAscii(link.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") throw std::invalid_argument("not an http(s) URL");
  std::string_view rest = link.substr(schemeEnd + 3);
  auto pathStart = rest.find('/');
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, portText;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("malformed IPv6 host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw std::invalid_argument("malformed IPv6 host");
    if (!after.empty()) portText = after.substr(1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") throw std::invalid_argument("URL without a host");
  std::optional<unsigned> port = parsePort(portText);
  if (port && *port == (scheme == "https" ? 443u : 80u)) port.reset();

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view uid = path.substr(path.rfind('/') + 1);
  if (path.empty() || uid.empty()) throw std::invalid_argument("URL without a share identifier");

  std::string out = scheme + "://" + lowerAscii(host);
  if (port) out += ":" + std::to_string(*port);
  out += "/";
  out += uid;
  return out;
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
