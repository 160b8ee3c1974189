/*
 * Holds the state a serving share keeps: the config's field table and event view, per-type
 * lockouts after failed authentication, download session tokens, progress records with stall
 * detection, completion acknowledgements that a sender can wait on, and the overlap rules between
 * range requests of one logical download. Each store guards its own map with its own mutex, so
 * they can be used from several request threads. createStores gives a session a fresh set of
 * stores, and createSession picks an upload or server session for a request.
 */
#include "share/server_session.h"

#include <algorithm>
#include <limits>

#include "core/env.h"
#include "core/logging.h"
#include "crypto/digest.h"

namespace ovd::share {

const util::FieldTable<ServerConfig>& ServerConfig::recordFields() {
  using C = ServerConfig;
  // A function-local static, built once on the first call.
  static const util::FieldTable<ServerConfig> table{
      util::field("maxDownloads", &C::maxDownloads), util::field("timeout", &C::timeout),
      util::field("authUser", &C::authUser),         util::field("authPassword", &C::authPassword),
      util::field("defaultWebRTC", &C::defaultWebRTC), util::field("e2eeEnabled", &C::e2eeEnabled),
      util::field("torEnabled", &C::torEnabled),     util::field("receipt", &C::receipt),
      util::field("receiptConfirm", &C::receiptConfirm)};
  return table;
}

// The password itself is left out of events; only whether one is set goes out, as "authEnabled",
// and defaultWebRTC is renamed "webrtcEnabled".
core::Object ServerConfig::eventFields() const {
  core::Object out;
  for (const auto& [k, v] : util::toDict(*this)) {
    if (k == "authPassword") {
      out.set("authEnabled", authPassword.has_value());
    } else if (k == "defaultWebRTC") {
      out.set("webrtcEnabled", defaultWebRTC);
    } else {
      out.set(k, v);
    }
  }
  return out;
}

bool AuthRateLimiter::isLocked(const std::string& type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  // A type with no recorded failures, or whose lockout has passed, is not locked.
  return it != states_.end() && Clock::now() < it->second.lockedUntil;
}

void AuthRateLimiter::recordFailure(const std::string& type) {
  std::lock_guard lock(mutex_);
  State& s = states_[type];
  // Failures count per type; on reaching MAX_FAILURES the type is locked for LOCKOUT_DURATION and
  // the count restarts at zero. Failures are counted even while locked, and reaching the limit
  // again pushes lockedUntil forward.
  if (++s.failures >= MAX_FAILURES) {
    s.lockedUntil = Clock::now() + LOCKOUT_DURATION;
    s.failures = 0;
  }
}

void AuthRateLimiter::recordSuccess(const std::string& type) {
  std::lock_guard lock(mutex_);
  // A success clears both the count and any lockout for that type.
  states_.erase(type);
}

std::string DownloadSessionStore::create() {
  std::lock_guard lock(mutex_);
  // claimed_ allows one session per store: a second create throws std::logic_error.
  if (claimed_) throw std::logic_error("Download session already claimed");
  std::string token = crypto::base64UrlEncode(crypto::randomBytes(32));
  // Only the SHA-256 hex of the token is stored, and validate hashes what it gets before looking
  // it up.
  expiries_[crypto::sha256Hex(token)] = Clock::now() + SESSION_TTL;
  claimed_ = true;
  return token;
}

bool DownloadSessionStore::validate(const std::string& token) {
  std::string digest = crypto::sha256Hex(token);
  std::lock_guard lock(mutex_);
  auto it = expiries_.find(digest);
  if (it == expiries_.end()) return false;
  // An expired entry is removed when it is looked up, so later checks of that token miss at once.
  if (Clock::now() >= it->second) {
    expiries_.erase(it);
    return false;
  }
  return true;
}

std::chrono::seconds DownloadProgressStore::stallThreshold() {
  // Read from the environment once, 60 seconds by default; later changes to the variable have no
  // effect.
  static const std::chrono::seconds threshold{core::getEnv("STALL_DETECTION_SECONDS", int64_t{60})};
  return threshold;
}

void DownloadProgressStore::registerDownload(const std::string& downloadId, std::optional<uint64_t> total) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Registering an id again replaces its record, resetting written and both times.
  records_[downloadId] = DownloadProgress{downloadId, 0, total, now, now, false};
}

void DownloadProgressStore::update(const std::string& downloadId, uint64_t written) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(downloadId);
  if (it == records_.end()) return;
  it->second.written = written;
  it->second.lastUpdateTime = std::chrono::steady_clock::now();
  // New progress clears the stall flag, so a later stall is reported again.
  it->second.stallReported = false;
}

std::vector<DownloadProgress> DownloadProgressStore::getStalledDownloads() const {
  auto cutoff = std::chrono::steady_clock::now() - stallThreshold();
  std::lock_guard lock(mutex_);
  std::vector<DownloadProgress> out;
  for (const auto& [id, r] : records_) {
    // A record exactly at the cutoff already counts as stalled; records already reported are left
    // out until update clears the flag.
    if (!r.stallReported && r.lastUpdateTime <= cutoff) out.push_back(r);
  }
  return out;
}

void DownloadProgressStore::markStallReported(const std::string& downloadId) {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(downloadId); it != records_.end()) it->second.stallReported = true;
}

void DownloadProgressStore::unregister(const std::string& downloadId) {
  std::lock_guard lock(mutex_);
  records_.erase(downloadId);
}

void HTTPDownloadCompletionStore::registerDownload(const std::string& downloadId) {
  std::lock_guard lock(mutex_);
  records_[downloadId] = std::make_shared<Record>();
}

bool HTTPDownloadCompletionStore::wait(const std::string& downloadId, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto it = records_.find(downloadId);
  if (it == records_.end()) return false;
  // The shared_ptr copy keeps the record alive if unregister erases it while this thread waits.
  std::shared_ptr<Record> record = it->second;
  // wait_for releases the lock while waiting and returns the predicate's value: true once
  // acknowledged, false on timeout.
  return changed_.wait_for(lock, timeout, [&] { return record->acknowledged; });
}

std::string HTTPDownloadCompletionStore::acknowledge(const std::string& downloadId) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(downloadId);
  if (it == records_.end()) return "unknown";
  // A second acknowledge reports "duplicate" and wakes no one.
  if (it->second->acknowledged) return "duplicate";
  it->second->acknowledged = true;
  // One condition variable serves every id, so all waiters wake and each rechecks only its own
  // record.
  changed_.notify_all();
  return "accepted";
}

void HTTPDownloadCompletionStore::unregister(const std::string& downloadId) {
  std::lock_guard lock(mutex_);
  records_.erase(downloadId);
}

std::vector<std::string> LogicalDownloadRequestStore::registerRequest(const std::string& logicalDl,
                                                                      const std::string& requestId,
                                                                      uint64_t rangeStart,
                                                                      std::optional<uint64_t> rangeEnd) {
  // A missing range end is treated as running to the largest value, that is, to the end.
  constexpr uint64_t OPEN = std::numeric_limits<uint64_t>::max();
  std::lock_guard lock(mutex_);
  auto& active = requests_[logicalDl];
  std::vector<std::string> superseded;
  for (auto& [id, r] : active) {
    // Requests already superseded are not reported again, and a request id that is registered
    // again does not supersede itself; its entry is replaced with a fresh, not-superseded one.
    if (r.superseded || id == requestId) continue;
    // Ranges are inclusive: [0, 99] and [100, open] do not overlap since 99 < 100, while [0, 100]
    // and [100, open] do.
    bool overlap = r.rangeStart <= rangeEnd.value_or(OPEN) && rangeStart <= r.rangeEnd.value_or(OPEN);
    if (overlap) {
      r.superseded = true;
      superseded.push_back(id);
    }
  }
  active[requestId] = Request{rangeStart, rangeEnd, false};
  return superseded;
}

bool LogicalDownloadRequestStore::isSuperseded(const std::string& logicalDl, const std::string& requestId) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(logicalDl);
  if (it == requests_.end()) return false;
  auto r = it->second.find(requestId);
  return r != it->second.end() && r->second.superseded;
}

void LogicalDownloadRequestStore::unregister(const std::string& logicalDl, const std::string& requestId) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(logicalDl);
  if (it == requests_.end()) return;
  it->second.erase(requestId);
  // A logical download with no requests left is removed from the map.
  if (it->second.empty()) requests_.erase(it);
}

void ServerSession::attachTunnel(std::string reachableDomain, config::NetworkPolicy policy) {
  domain = std::move(reachableDomain);
  networkPolicy = std::move(policy);
}

void ServerSession::createStores() {
  downloadSessionStore = std::make_shared<DownloadSessionStore>();
  authRateLimiter = std::make_shared<AuthRateLimiter>();
  downloadProgressStore = std::make_shared<DownloadProgressStore>();
  logicalDownloadRequestStore = std::make_shared<LogicalDownloadRequestStore>();
  httpDownloadCompletionStore = std::make_shared<HTTPDownloadCompletionStore>();
  downloadAdmissionStore = std::make_shared<DownloadAdmissionStore>();
}

void ServerSession::stop() { ShareSession::stop(); }

void ServerSession::setLastError(core::Object error) {
  std::lock_guard lock(lastErrorMutex_);
  lastError_ = std::move(error);
}

std::optional<core::Object> ServerSession::lastError() const {
  std::lock_guard lock(lastErrorMutex_);
  return lastError_;
}

std::shared_ptr<ShareSession> createSession(const ShareRequest& request) {
  // Both kinds of session are built from the same base created from the request's paths; upload
  // requests get an UploadSession, all others a ServerSession.
  ShareSession base = ShareSession::create(request.paths());
  if (request.upload) return std::make_shared<UploadSession>(base);
  return std::make_shared<ServerSession>(base);
}

}  // namespace ovd::share
