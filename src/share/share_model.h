// A share's identity, state, reporting and result.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/value.h"
#include "util/proxy.h"
#include "util/record.h"

namespace ovd::share {

enum class ShareStatus { CREATING = 1, ONLINE = 2, COMPLETED = 3, STOPPED = 4, CRASHED = 5, PAUSED = 6 };

// All state of one share, independent of how it is served. Only these fields
// are serialised; subclasses add run-time state that never goes into maps.
struct ShareSession {
  std::string id;
  std::vector<std::string> filePaths;
  std::string createdAt;  // local time, ISO 8601 without zone
  ShareStatus status = ShareStatus::CREATING;
  std::optional<std::string> link;
  std::optional<int64_t> port;
  int64_t downloads = 0;
  std::optional<std::string> error;
  bool pauseSupported = false;

  virtual ~ShareSession() = default;
  static const util::FieldTable<ShareSession>& recordFields();

  // A new identifier from the UID generator.
  static std::string generateUID();
  // A session with a new identifier, the paths and the current local time.
  static ShareSession create(std::vector<std::string> filePaths);
  // STOPPED unless COMPLETED or CRASHED.
  void stop();
};

struct ShareResult {
  core::Value file;  // as ShareRequest::file
  std::string contentName;
  int64_t fileSize = -1;  // -1 when unknown
  std::string uploadMode = "p2p";
  std::string tunnelType = "default";
  std::string link;
  bool e2ee = false;
  std::optional<std::string> pickupCode;
  bool pubkeyEnabled = false;
  // The verification mode ("pickup", ...), absent without one. Not a record
  // field (the --json file keeps its keys); the link event carries it.
  std::optional<std::string> recipientAuth;
  core::Value user;  // the signed-in account, or null

  static const util::FieldTable<ShareResult>& recordFields();
  // Normalises an absent size to -1 and an empty tunnel type to "default".
  static ShareResult make(core::Value file, std::string contentName, std::optional<int64_t> fileSize,
                          std::string uploadMode, std::string tunnelType, std::string link, bool e2ee);
};

using OutputFn = std::function<void(const std::string&)>;
using ExceptionFn = std::function<void(std::exception_ptr, const std::string& message,
                                       const std::optional<std::string>& action,
                                       const std::optional<std::string>& errorPrefix)>;

// Console lines plus kernel events for one share.
class ShareReporter {
 public:
  explicit ShareReporter(OutputFn output, ExceptionFn exceptionCallback = nullptr);

  std::function<void(const ShareResult&, const std::string& uid)> shareLinkCallback;
  std::function<void(const std::string& key)> encryptionKeyCallback;

  void output(const std::string& text) const { output_(text); }
  void notifyShareCreated(const std::string& uid, const std::string& name, std::optional<int64_t> fileSize,
                          const std::string& shareMode) const;
  void notifyShareStarted(const std::string& uid) const;
  void notifyShareAvailable(const std::string& uid, const ShareResult& result) const;
  void notifyShareCompleted(const std::string& uid) const;
  void notifyShareStopped(const std::string& uid, int64_t downloads = 0) const;
  void notifyShareFailed(const std::string& uid, const std::string& error) const;
  bool notifyEncryptionKeyAvailable(const std::string& key) const;
  void notifyShareLinkCreated(const ShareResult& result, const std::string& uid = {}) const;
  // The fatal-error report through `output` (or the exception callback).
  void sendException(std::exception_ptr error, const std::string& message,
                     const std::optional<std::string>& action = std::nullopt,
                     const std::optional<std::string>& errorPrefix = std::string("Oops, something went wrong")) const;

 private:
  OutputFn output_;
  ExceptionFn exceptionCallback_;
};

class ShareRuntime;

// A share's reporter and session with the runtime that serves it and the
// stop and pause signals (set from other threads).
struct ShareExecutionContext {
  ShareReporter reporter;
  std::shared_ptr<ShareSession> session;
  std::shared_ptr<ShareRuntime> runtime;
  std::optional<ShareResult> result;
  std::optional<util::ProxyConfig> proxyConfig;
  std::atomic<bool> stopEvent{false};
  std::atomic<bool> pauseEvent{false};
  bool paused = false;

  ShareExecutionContext(ShareReporter r, std::shared_ptr<ShareSession> s) : reporter(std::move(r)), session(std::move(s)) {}
  bool isStopRequested() const { return stopEvent.load(); }
  void requestPause() { pauseEvent = true; }
  bool isPauseRequested() const { return pauseEvent.load(); }
  void markPaused() { paused = true; }
  void resetForResume();
  ShareResult& createShareResult(ShareResult result);
};

}  // namespace ovd::share

namespace ovd::util {
template <>
struct EnumNames<share::ShareStatus> {
  static constexpr std::pair<share::ShareStatus, const char*> values[] = {
      {share::ShareStatus::CREATING, "CREATING"}, {share::ShareStatus::ONLINE, "ONLINE"},
      {share::ShareStatus::COMPLETED, "COMPLETED"}, {share::ShareStatus::STOPPED, "STOPPED"},
      {share::ShareStatus::CRASHED, "CRASHED"},   {share::ShareStatus::PAUSED, "PAUSED"}};
};
}  // namespace ovd::util
