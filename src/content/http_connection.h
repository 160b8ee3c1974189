// Private helper of the remote file system: one keep-alive HTTP/1.1
// connection driven by libcurl's easy interface. Not part of the content
// layer's public API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/errors.h"

namespace ovd::content::detail {

// The connection broke (refused, reset, closed early, timed out...). Callers
// reset the connection and may send the request once more.
class HttpTransportError : public ContentError {
 public:
  using ContentError::ContentError;
};

// The peer answered with more bytes than the caller allowed; never retried.
class HttpLimitError : public ContentError {
 public:
  using ContentError::ContentError;
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::optional<uint64_t> contentLength;
  std::optional<std::string> contentRange;
};

struct HttpConnectionOptions {
  std::string baseUrl;  // "http://host:port", no trailing slash
  std::optional<std::string> user;
  std::optional<std::string> password;  // Basic authentication when both are set
  double timeoutSeconds = 30.0;         // connect time-out and longest silence
};

// One connection, opened lazily on the first request and kept alive between
// requests. Not thread-safe: one owner thread at a time.
class HttpConnection {
 public:
  explicit HttpConnection(HttpConnectionOptions options);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // GET `target` (path and query) with the extra header lines; the body is
  // read whole, at most `maxBody` bytes (more throws HttpLimitError). A broken
  // connection throws HttpTransportError; any status is returned as it is.
  HttpReply get(const std::string& target, const std::vector<std::string>& headers, size_t maxBody);
  // Drops the connection; the next request opens a new one.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes everything but unreserved characters (for query values).
std::string urlEncode(const std::string& text);

}  // namespace ovd::content::detail
