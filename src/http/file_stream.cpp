/*
 * Sends a file on disk or an in-memory buffer as an HTTP answer that honours a Range header.
 * RangeResolver::plan turns the header and size into an outcome and range. startAnswer writes the
 * status and fields in a fixed order: Content-Type, Accept-Ranges, Content-Length, Content-Range,
 * then the caller's extra fields and Connection. startAnswer also finishes a 416 answer by itself.
 * streamFile and streamBytes then write the body in chunks of a shared size and end the answer,
 * returning the body bytes sent.
 */
#include "http/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "config/constants.h"
#include "core/logging.h"
#include "http/response.h"

namespace ovd::http {

namespace {

const core::Logger& logger() {
  static const core::Logger log = core::getLogger("ovd.http");
  return log;
}

// An explicit option wins, then the configured transfer size; 262144 bytes is used when the
// configuration gives zero or less.
size_t effectiveChunkSize(const StreamOptions& options) {
  if (options.chunkSize > 0) return options.chunkSize;
  int64_t configured = config::transferChunkSize();
  return configured > 0 ? static_cast<size_t>(configured) : 262144;
}

// Called after the range fields, so the extra fields come after them and Connection comes last.
void addTrailingFields(Response& response, const StreamOptions& options) {
  for (const auto& [name, value] : options.extraHeaders.items()) response.addHeader(name, value);
  response.sendConnectionHeader(options.keepAlive);
}

// Writes the status line and fields for `plan`; returns false when the
// answer is complete already (416).
bool startAnswer(Response& response, const RangePlan& plan, std::optional<int64_t> size,
                 const StreamOptions& options) {
  // A 416 is complete here, with an empty body. Accept-Ranges is only sent when the size is known,
  // and the size then appears in Content-Range.
  if (plan.outcome == RangeOutcome::Unsatisfiable) {
    response.setStatus(416);
    if (size) response.addHeader("Accept-Ranges", "bytes");
    response.addHeader("Content-Range", size ? "bytes */" + std::to_string(*size) : std::string("bytes */*"));
    response.addHeader("Content-Length", "0");
    addTrailingFields(response, options);
    response.end();
    return false;
  }
  const ResolvedRange& r = plan.range;
  // With no size there is no length to announce, so beginBody gets none; the tests show such
  // answers go out chunked.
  if (!size) {
    response.setStatus(200);
    response.addHeader("Content-Type", options.contentType);
    addTrailingFields(response, options);
    response.beginBody(std::nullopt);
    return true;
  }
  bool partial = plan.outcome == RangeOutcome::Partial;
  response.setStatus(partial ? 206 : 200);
  response.addHeader("Content-Type", options.contentType);
  response.addHeader("Accept-Ranges", "bytes");
  // For a full 200 answer the plan's length is the whole size; value_or(0) only covers a plan
  // without one.
  response.addHeader("Content-Length", std::to_string(r.contentLength.value_or(0)));
  if (partial) {
    // For example "bytes=500-5000" on 1000 bytes is clamped to "bytes 500-999/1000".
    response.addHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(*r.end) +
                                            "/" + std::to_string(*size));
  }
  addTrailingFields(response, options);
  response.beginBody(static_cast<uint64_t>(r.contentLength.value_or(0)));
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

uint64_t streamFile(Response& response, const std::filesystem::path& path, std::optional<int64_t> fileSize,
                    std::optional<std::string_view> rangeHeader, const StreamOptions& options) {
  // Opening comes before any output, so a failure throws with nothing written. FileDescriptor
  // closes the descriptor on every return path, including exceptions.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());

  RangePlan plan = RangeResolver::plan(rangeHeader, fileSize, options.malformedRange);
  // False means a 416 was already ended.
  if (!startAnswer(response, plan, fileSize, options)) return 0;
  if (response.isHead()) {
    response.end();
    return 0;
  }

  const size_t chunk = effectiveChunkSize(options);
  // Only one chunk is held in memory, whatever the range length.
  std::unique_ptr<char[]> buffer(new char[chunk]);  // one chunk, not zero-filled
  const bool known = fileSize.has_value();
  // -1 marks an unknown size: the loop then runs until read() returns 0.
  int64_t remaining = known ? plan.range.contentLength.value_or(0) : -1;
  // Headers are already out, so a failed seek can only abandon the answer.
  if (known && plan.range.start > 0 && ::lseek(file.get(), plan.range.start, SEEK_SET) < 0) {
    logger().error("Cannot seek {} to {}: {}", path.string(), plan.range.start, std::strerror(errno));
    response.abandon();
    return 0;
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  uint64_t sent = 0;
  while (!known || remaining > 0) {
    // Never reads past the range. For example, with 100 bytes left and 64-byte chunks it reads 64,
    // then 36.
    size_t want =
        known ? static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(chunk))) : chunk;
    ssize_t n = ::read(file.get(), buffer.get(), want);
    if (n < 0) {
      // An interrupted read has transferred nothing and is simply retried.
      if (errno == EINTR) continue;
      logger().error("Read error on {}: {}", path.string(), std::strerror(errno));
      response.abandon();
      return sent;
    }
    // A file shorter than announced leaves the loop early and reaches end() with fewer bytes than
    // Content-Length. The tests expect the client to see a partial transfer.
    if (n == 0) break;  // end of file (early for a file that shrank)
    response.write(buffer.get(), static_cast<size_t>(n));
    sent += static_cast<uint64_t>(n);
    if (known) remaining -= n;
  }
  response.end();
  return sent;
}

uint64_t streamBytes(Response& response, std::string_view data, std::optional<std::string_view> rangeHeader,
                     const StreamOptions& options) {
  const auto size = static_cast<int64_t>(data.size());
  RangePlan plan = RangeResolver::plan(rangeHeader, size, options.malformedRange);
  if (!startAnswer(response, plan, size, options)) return 0;
  if (response.isHead()) {
    response.end();
    return 0;
  }
  // For 200 the plan starts at 0 with the full length. For 206 this is exactly the requested
  // slice, for example offset 100, length 100.
  std::string_view part = data.substr(static_cast<size_t>(plan.range.start),
                                      static_cast<size_t>(plan.range.contentLength.value_or(0)));
  const size_t chunk = effectiveChunkSize(options);
  // The same chunk size as for files, so a 100-byte part with 64-byte chunks goes out as 64 + 36.
  for (size_t off = 0; off < part.size(); off += chunk) response.write(part.substr(off, chunk));
  response.end();
  return part.size();
}

}  // namespace ovd::http
