/*
 * Implements the generic share record, the result record, the reporter and the execution context.
 * Both records expose their serialised keys through a FieldTable that is built once, on the first
 * call. The reporter turns each lifecycle step into a kernel event stamped with the current UTC
 * time. Its link and encryption-key hooks are optional and run only when they are set. Exception
 * reports go to the exception callback when one was given; otherwise they go to the default
 * report, and a failure inside that report never propagates.
 */
#include "share/share_model.h"

#include <chrono>

#include "core/ovd_event.h"
#include "core/uid_generator.h"
#include "util/report.h"

namespace ovd::share {
namespace {

// UTC for event occurredAt stamps, whereas createdAt in create() is formatted without the UTC
// flag.
std::string utcNow() { return util::isoFormat(std::chrono::system_clock::now(), /*utc=*/true); }

core::Logger log() { return core::getLogger("ovd.share"); }

}  // namespace

const util::FieldTable<ShareSession>& ShareSession::recordFields() {
  using S = ShareSession;
  // Function-local static, so it is built once and the same table is returned to every caller; the
  // strings are the keys used in serialised maps.
  static const util::FieldTable<ShareSession> table{
      util::field("id", &S::id),           util::field("filePaths", &S::filePaths),
      util::field("createdAt", &S::createdAt), util::field("status", &S::status),
      util::field("link", &S::link),       util::field("port", &S::port),
      util::field("downloads", &S::downloads), util::field("error", &S::error),
      util::field("pauseSupported", &S::pauseSupported)};
  return table;
}

std::string ShareSession::generateUID() { return core::UIDGenerator().generate(); }

ShareSession ShareSession::create(std::vector<std::string> filePaths) {
  ShareSession s;
  s.id = generateUID();
  s.filePaths = std::move(filePaths);
  // The time is cut to whole microseconds before formatting, so no finer fraction reaches
  // createdAt.
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  s.createdAt = util::isoFormat(now);
  return s;
}

void ShareSession::stop() {
  // COMPLETED and CRASHED are terminal and kept. Every other status, CREATING and PAUSED included,
  // becomes STOPPED.
  if (status != ShareStatus::COMPLETED && status != ShareStatus::CRASHED) status = ShareStatus::STOPPED;
}

const util::FieldTable<ShareResult>& ShareResult::recordFields() {
  using R = ShareResult;
  static const util::FieldTable<ShareResult> table{
      util::field("file", &R::file),           util::field("contentName", &R::contentName),
      util::field("fileSize", &R::fileSize),   util::field("uploadMode", &R::uploadMode),
      util::field("tunnelType", &R::tunnelType), util::field("link", &R::link),
      util::field("e2ee", &R::e2ee),           util::field("pickupCode", &R::pickupCode),
      util::field("pubkeyEnabled", &R::pubkeyEnabled), util::field("user", &R::user)};
  return table;
}

ShareResult ShareResult::make(core::Value file, std::string contentName, std::optional<int64_t> fileSize,
                              std::string uploadMode, std::string tunnelType, std::string link, bool e2ee) {
  ShareResult r;
  r.file = std::move(file);
  r.contentName = std::move(contentName);
  // An unknown size is stored as -1, so nullopt becomes -1 and 2048 stays 2048.
  r.fileSize = fileSize.value_or(-1);
  r.uploadMode = std::move(uploadMode);
  // Only an empty string is replaced, so "" becomes "default" and any non-empty type passes
  // through unchanged.
  r.tunnelType = tunnelType.empty() ? "default" : std::move(tunnelType);
  r.link = std::move(link);
  r.e2ee = e2ee;
  return r;
}

ShareReporter::ShareReporter(OutputFn output, ExceptionFn exceptionCallback)
    : output_(std::move(output)), exceptionCallback_(std::move(exceptionCallback)) {}

void ShareReporter::notifyShareCreated(const std::string& uid, const std::string& name,
                                       std::optional<int64_t> fileSize, const std::string& shareMode) const {
  // The event carries 0 for an unknown size, never an absent value.
  core::OvdEvent::shareCreated.trigger({{"uid", uid},
                                        {"name", name},
                                        {"fileSize", fileSize.value_or(0)},
                                        {"shareMode", shareMode},
                                        {"occurredAt", utcNow()}});
}

void ShareReporter::notifyShareStarted(const std::string& uid) const {
  core::OvdEvent::shareStarted.trigger({{"uid", uid}, {"occurredAt", utcNow()}});
}

void ShareReporter::notifyShareAvailable(const std::string& uid, const ShareResult& result) const {
  // ShareResult keeps -1 for an unknown size, and the event maps every negative size to 0.
  core::OvdEvent::shareAvailable.trigger({{"uid", uid},
                                          {"name", result.contentName},
                                          {"fileSize", result.fileSize < 0 ? 0 : result.fileSize},
                                          {"shareMode", result.uploadMode},
                                          {"link", result.link},
                                          {"occurredAt", utcNow()}});
}

void ShareReporter::notifyShareCompleted(const std::string& uid) const {
  core::OvdEvent::shareCompleted.trigger({{"uid", uid}, {"occurredAt", utcNow()}});
}

void ShareReporter::notifyShareStopped(const std::string& uid, int64_t downloads) const {
  core::OvdEvent::shareStopped.trigger({{"uid", uid}, {"downloads", downloads}, {"occurredAt", utcNow()}});
}

void ShareReporter::notifyShareFailed(const std::string& uid, const std::string& error) const {
  core::OvdEvent::shareFailed.trigger({{"uid", uid}, {"error", error}, {"occurredAt", utcNow()}});
}

// Tells the caller whether a listener took the key; false means no callback is set and the key
// went nowhere.
bool ShareReporter::notifyEncryptionKeyAvailable(const std::string& key) const {
  if (!encryptionKeyCallback) return false;
  encryptionKeyCallback(key);
  return true;
}

void ShareReporter::notifyShareLinkCreated(const ShareResult& result, const std::string& uid) const {
  // "upload" is true only for uploadMode "server". The result's record fields are then copied into
  // this payload, so a field of the same name would replace it.
  core::Payload payload{{"uid", uid}, {"upload", result.uploadMode == "server"}};
  for (const auto& [k, v] : util::toDict(result)) payload.set(k, v);
  // Observers and hooks learn the verification mode, never the code itself.
  payload.erase("pickupCode");
  // recipientAuth is not a record field, so toDict leaves it out and it is added here; it is null
  // when there is no verification mode.
  payload.set("recipientAuth", result.recipientAuth ? core::Value(*result.recipientAuth) : core::Value());
  payload.set("filePath", result.file);
  core::OvdEvent::shareLinkCreate.trigger(payload);
  // The hook runs after the event has fired and receives the full result, pickupCode included.
  if (shareLinkCallback) shareLinkCallback(result, uid);
}

void ShareReporter::sendException(std::exception_ptr error, const std::string& message,
                                  const std::optional<std::string>& action,
                                  const std::optional<std::string>& errorPrefix) const {
  // A given callback replaces the default report entirely; nothing goes to output_ in that case.
  if (exceptionCallback_) {
    exceptionCallback_(error, message, action, errorPrefix);
    return;
  }
  try {
    util::sendException(log(), error, message, action, errorPrefix, output_);
  } catch (...) {
    // The report never re-raises from here; the share decides what fails.
  }
}

// Clears both signals, the paused flag and the old result, so a resumed run starts with no pending
// stop or pause and builds a fresh result. The session and reporter are kept.
void ShareExecutionContext::resetForResume() {
  stopEvent = false;
  pauseEvent = false;
  paused = false;
  result.reset();
}

// Replaces any earlier result. The reference points into the optional and stays valid until the
// next reset or replacement.
ShareResult& ShareExecutionContext::createShareResult(ShareResult r) {
  result = std::move(r);
  return *result;
}

}  // namespace ovd::share
