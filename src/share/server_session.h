// The state of a share served by the local server: its content reader, its
// configuration, and the small thread-safe stores the request handlers share.
// Every store has its own lock, held for each whole operation; no operation
// takes two store locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/network_policy.h"
#include "share/download_admission.h"
#include "core/errors.h"
#include "share/share_model.h"
#include "share/share_request.h"
#include "util/record.h"

namespace ovd::content {
class SourceReader;
class TransferChecksumStore;
}

namespace ovd::http {
class EventHub;
}

namespace ovd::crypto::e2ee {
class E2EEManager;
}

namespace ovd::share {

class RecipientAuth;  // recipient verification; arrives with its own feature

struct ServerConfig {
  int64_t maxDownloads = 0;
  int64_t timeout = 0;
  std::optional<std::string> authUser;
  std::optional<std::string> authPassword;
  bool defaultWebRTC = true;
  bool e2eeEnabled = false;
  bool torEnabled = false;
  std::shared_ptr<RecipientAuth> recipientAuth;
  std::optional<std::string> receipt;
  std::optional<std::string> receiptConfirm;

  static const util::FieldTable<ServerConfig>& recordFields();
  // The map for the serverStarting event: authPassword replaced by
  // authEnabled and defaultWebRTC by webrtcEnabled; no secret in it.
  core::Object eventFields() const;
};

// Failure counting per credential type, so failures of one type never use
// up another type's budget.
class AuthRateLimiter {
 public:
  static constexpr int MAX_FAILURES = 5;
  static constexpr std::chrono::seconds LOCKOUT_DURATION{300};
  using Clock = std::chrono::steady_clock;

  bool isLocked(const std::string& type) const;
  void recordFailure(const std::string& type);
  void recordSuccess(const std::string& type);

 private:
  struct State {
    int failures = 0;
    Clock::time_point lockedUntil{};
  };
  mutable std::mutex mutex_;
  std::map<std::string, State> states_;
};

// One recipient download session per share, created after a successful
// verification. Only the SHA-256 of each token is kept.
class DownloadSessionStore {
 public:
  static constexpr std::chrono::seconds SESSION_TTL{600};
  using Clock = std::chrono::steady_clock;

  // A new 43-character token; throws std::logic_error "Download session
  // already claimed" on a second call.
  std::string create();
  bool validate(const std::string& token);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> expiries_;  // token digest -> expiry
  bool claimed_ = false;
};

struct DownloadProgress {
  std::string downloadId;
  uint64_t written = 0;
  std::optional<uint64_t> total;
  std::chrono::steady_clock::time_point lastUpdateTime;
  std::chrono::steady_clock::time_point startTime;
  bool stallReported = false;
};

class DownloadProgressStore {
 public:
  // STALL_DETECTION_SECONDS at start-up, default 60.
  static std::chrono::seconds stallThreshold();

  void registerDownload(const std::string& downloadId, std::optional<uint64_t> total);
  void update(const std::string& downloadId, uint64_t written);
  // Copies of the records not yet reported whose last update is at least the
  // stall threshold old.
  std::vector<DownloadProgress> getStalledDownloads() const;
  void markStallReported(const std::string& downloadId);
  void unregister(const std::string& downloadId);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DownloadProgress> records_;
};

class HTTPDownloadCompletionStore {
 public:
  void registerDownload(const std::string& downloadId);
  // Waits for the acknowledgement; false on time-out or for an unknown id.
  bool wait(const std::string& downloadId, std::chrono::milliseconds timeout);
  // "accepted", "duplicate" or "unknown".
  std::string acknowledge(const std::string& downloadId);
  void unregister(const std::string& downloadId);

 private:
  struct Record {
    bool acknowledged = false;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Record>> records_;
};

// Raised in a request that a newer overlapping request of the same logical
// download replaced.
struct SupersededDownloadError : core::OvdError {
  SupersededDownloadError() : core::OvdError("superseded by a newer request") {}
};

class LogicalDownloadRequestStore {
 public:
  // Marks every overlapping active request of the same logical download as
  // superseded (an absent end is open) and returns their identifiers.
  std::vector<std::string> registerRequest(const std::string& logicalDl, const std::string& requestId,
                                           uint64_t rangeStart, std::optional<uint64_t> rangeEnd);
  bool isSuperseded(const std::string& logicalDl, const std::string& requestId) const;
  void unregister(const std::string& logicalDl, const std::string& requestId);

 private:
  struct Request {
    uint64_t rangeStart = 0;
    std::optional<uint64_t> rangeEnd;
    bool superseded = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Request>> requests_;
};

// A share served from this machine. The run-time fields are never serialised.
struct ServerSession : ShareSession {
  std::string domain;
  config::NetworkPolicy networkPolicy;
  std::shared_ptr<content::SourceReader> reader;
  ServerConfig config;
  std::shared_ptr<content::TransferChecksumStore> checksumStore;
  std::shared_ptr<DownloadSessionStore> downloadSessionStore;
  std::shared_ptr<AuthRateLimiter> authRateLimiter;
  std::shared_ptr<DownloadProgressStore> downloadProgressStore;
  std::shared_ptr<LogicalDownloadRequestStore> logicalDownloadRequestStore;
  std::shared_ptr<HTTPDownloadCompletionStore> httpDownloadCompletionStore;
  std::shared_ptr<DownloadAdmissionStore> downloadAdmissionStore;
  std::shared_ptr<http::EventHub> eventHub;  // the session's event stream, created by the server
  // Key, nonce base and tags of an end-to-end encrypted share (else null).
  std::shared_ptr<crypto::e2ee::E2EEManager> e2eeManager;
  // The content's metadata fingerprint when encryption started: a content
  // that no longer matches it is never sealed again under the same nonces.
  std::optional<std::string> e2eeContentFingerprint;
  std::set<std::string> debugUserAgents;

  ServerSession() = default;
  explicit ServerSession(const ShareSession& base) : ShareSession(base) {}

  // The last transfer failure the page is told about (type, detail, ...).
  // Set and read from connection threads.
  void setLastError(core::Object error);
  std::optional<core::Object> lastError() const;

  void attachTunnel(std::string reachableDomain, config::NetworkPolicy policy);
  // Creates the per-download stores (when the session joins a server).
  void createStores();
  void stop();

 private:
  mutable std::mutex lastErrorMutex_;
  std::optional<core::Object> lastError_;
};

// A share uploaded to the service: nothing beyond the generic session.
struct UploadSession : ShareSession {
  UploadSession() = default;
  explicit UploadSession(const ShareSession& base) : ShareSession(base) {}
};

// An UploadSession for upload requests, else a ServerSession.
std::shared_ptr<ShareSession> createSession(const ShareRequest& request);

}  // namespace ovd::share
