/*
 * Formats and writes the share server's request logs: local-time stamps, the common access line
 * built from an http::AccessRecord, and appends of whole lines to a log file. appendLogLine opens
 * and closes the file on every call, under one function-local mutex shared by every caller in the
 * process.
 */
#include "server/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "http/server.h"

namespace ovd::server {

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void appendLogLine(const std::string& path, const std::string& line) {
  // There is one mutex for all paths, so appends to different files also wait for each other.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // An interrupted write is retried. A zero result or any other error closes the file and throws
    // with the errno saved before close().
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "write");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string accessLine(const http::AccessRecord& r, std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char date[40];
  std::strftime(date, sizeof date, "%d/%b/%Y %H:%M:%S", &tm);
  // Any version other than 10 is shown as HTTP/1.1.
  std::string version = r.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  std::string bytes = r.bodyBytes > 0 ? std::to_string(r.bodyBytes) : "-";
  return r.clientAddress + " - - [" + date + "] \"" + r.method + " " + r.target + " " + version + "\" " +
         std::to_string(r.status) + " " + bytes;
}

}  // namespace ovd::server
