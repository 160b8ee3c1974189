// Watches a share's "/status" while a transfer runs, so that a failure the
// sender reports (a changed folder, a read error) ends the download with the
// sender's message instead of a bare connection error.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/http_session.h"

namespace ovd::download {

// The error a "/status" reply reports, as an exception to raise: a
// content::FolderChangedException for "exceptionClass" "FolderChangedException",
// else a DownloadError with "detail" (default "Server reported an error").
// Absent when the reply reports none (or is not a 200 JSON reply).
std::exception_ptr statusReplyError(const util::HTTPResponse& response);

class StatusPoller {
 public:
  // Polls `statusURL` every 0.5 s on its own thread until stop(); the first
  // reported error is kept and `onError` is called once (from that thread).
  StatusPoller(util::HTTPSession& session, util::HTTPHeaders headers, std::string statusURL,
               std::function<void()> onError);
  ~StatusPoller();
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  void stop();
  // The error reported so far, if any.
  std::exception_ptr error() const;
  // One request now, on the calling thread; the error it reports (or the one kept).
  std::exception_ptr checkNow();

 private:
  std::exception_ptr requestOnce();
  void run();

  util::HTTPSession& session_;
  util::HTTPHeaders headers_;
  std::string url_;
  std::function<void()> onError_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace ovd::download
