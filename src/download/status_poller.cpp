/*
 * Turns a share's status replies into exceptions and polls for them on a background thread. The
 * first error found, by the thread or by checkNow, is kept under mutex_ and later ones are
 * dropped. The thread then calls onError and ends; stop wakes and joins it.
 */
#include "download/status_poller.h"

#include "console/i18n.h"
#include "content/errors.h"
#include "core/json.h"
#include "download/downloader.h"

namespace ovd::download {

using namespace std::chrono_literals;

std::exception_ptr statusReplyError(const util::HTTPResponse& response) {
  // A non-200, unparsable or non-object reply, or one without an "error" object, reports nothing.
  if (response.status != 200) return nullptr;
  core::Value reply;
  try {
    reply = core::parseJSON(response.body);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!reply.isObject()) return nullptr;
  const core::Value* error = reply.asObject().find("error");
  if (!error || !error->isObject()) return nullptr;
  const auto& e = error->asObject();
  const core::Value* detail = e.find("detail");
  std::string message =
      detail && detail->isString() ? detail->asString() : console::_("Server reported an error");
  const core::Value* cls = e.find("exceptionClass");
  if (cls && cls->isString() && cls->asString() == "FolderChangedException") {
    const core::Value* path = e.find("filePath");
    std::optional<std::string> filePath;
    if (path && path->isString()) filePath = path->asString();
    return std::make_exception_ptr(content::FolderChangedException(message, filePath));
  }
  return std::make_exception_ptr(DownloadError(message));
}

StatusPoller::StatusPoller(util::HTTPSession& session, util::HTTPHeaders headers, std::string statusURL,
                           std::function<void()> onError)
    : session_(session), headers_(std::move(headers)), url_(std::move(statusURL)), onError_(std::move(onError)) {
  // The thread starts only after every member is initialized, since run uses them at once.
  thread_ = std::thread([this] { run(); });
}

StatusPoller::~StatusPoller() { stop(); }

void StatusPoller::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread is not joined when stop runs on the poller's own thread, as from onError, because a
  // thread joining itself throws.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::exception_ptr StatusPoller::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::exception_ptr StatusPoller::requestOnce() {
  util::RequestOptions options;
  options.headers = headers_;
  options.totalTimeout = 5s;
  options.connectTimeout = 5s;
  options.maxBodySize = 1024 * 1024;
  // Each request is bounded by 5 s timeouts and a 1 MiB body, which limits how long stop may wait
  // for a request in progress.
  options.interruptible = false;
  try {
    return statusReplyError(session_.request("GET", url_, std::move(options)));
  } catch (const std::exception&) {
    return nullptr;  // the transfer itself reports what matters
  }
}

std::exception_ptr StatusPoller::checkNow() {
  if (auto kept = error()) return kept;
  auto found = requestOnce();
  if (found) {
    std::lock_guard lock(mutex_);
    // Only the first error is kept; a later one is still returned to this caller.
    if (!error_) error_ = found;
  }
  return found;
}

void StatusPoller::run() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // Returns at once when stopping; otherwise one request is made every 0.5 s.
      if (wake_.wait_for(lock, 500ms, [this] { return stopping_; })) return;
    }
    if (auto found = requestOnce()) {
      {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = found;
      }
      // onError runs outside the lock and only once, since the loop ends right after.
      if (onError_) onError_();
      return;
    }
  }
}

}  // namespace ovd::download
