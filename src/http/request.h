// One parsed HTTP request as a handler sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "http/url.h"
#include "util/http_session.h"

namespace ovd::http {

// Request bodies read without an explicit limit stop at 5 MiB.
inline constexpr size_t DEFAULT_MAX_BODY_BYTES = 5 * 1024 * 1024;

// Where a request's body bytes come from: the server's parser on the
// connection, or a fixed text (tests, internal calls).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `size` body bytes; 0 once the body is complete. Throws
  // ClientDisconnected when the connection ends inside the body and
  // HTTPException(400) for a malformed chunked body.
  virtual size_t readSome(char* data, size_t size) = 0;
  // True when every body byte has been read (immediately for no body).
  virtual bool complete() const = 0;
};

// Holds a body in memory.
class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  size_t readSome(char* data, size_t size) override;
  bool complete() const override { return offset_ == body_.size(); }

 private:
  std::string body_;
  size_t offset_ = 0;
};

class Request {
 public:
  // `target` is the request target as sent ("/a/b?x=1"); an absolute-form
  // target ("http://host/a") is reduced to its path and query. `version` is
  // 10 for HTTP/1.0 and 11 for HTTP/1.1. `body` may be null (no body) and
  // must outlive the request.
  Request(std::string method, std::string target, util::HTTPHeaders headers, int version = 11,
          std::string clientAddress = {}, uint16_t clientPort = 0, BodySource* body = nullptr);

  const std::string& method() const { return method_; }
  bool isHead() const { return method_ == "HEAD"; }
  const std::string& target() const { return target_; }
  // The path part of the target, not percent-decoded.
  const std::string& path() const { return path_; }
  // The text after '?', not decoded; empty when there is none.
  const std::string& queryString() const { return queryString_; }
  // Decoded query parameters (see parseQueryString).
  const QueryParams& query() const { return query_; }
  // Header fields in the order sent; names compare case-insensitively.
  const util::HTTPHeaders& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
  int version() const { return version_; }
  // Whether the client is willing to keep the connection open after this
  // request (HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with
  // "Connection: keep-alive").
  bool keepAlive() const;
  const std::string& clientAddress() const { return clientAddress_; }
  uint16_t clientPort() const { return clientPort_; }

  // The declared Content-Length (already checked for overflow by the parser);
  // absent when the request has none.
  std::optional<uint64_t> contentLength() const;
  // Whether a body was announced (Content-Length above 0, or chunked).
  bool hasBody() const;
  // Whether the whole body has been read (true when there is none).
  bool bodyComplete() const { return !body_ || body_->complete(); }

  // Streams the body: up to `size` bytes, 0 at its end. See BodySource.
  size_t readSome(char* data, size_t size);

  // The whole body, read on the first call and kept for later ones; empty
  // when there is none. A declared or actual size above `maxBytes` throws
  // HTTPException(413) before more than `maxBytes` are read.
  const std::string& readRequestBody(size_t maxBytes = DEFAULT_MAX_BODY_BYTES);
  // The body as UTF-8 JSON; an empty body gives an empty object. Malformed
  // JSON throws HTTPException(400, "Malformed request body").
  core::Value readJSONBody(size_t maxBytes = DEFAULT_MAX_BODY_BYTES);
  // The body as a urlencoded form (see parseFormBody).
  FormData readFormBody(size_t maxBytes = DEFAULT_MAX_BODY_BYTES);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string queryString_;
  QueryParams query_;
  util::HTTPHeaders headers_;
  int version_;
  std::string clientAddress_;
  uint16_t clientPort_;
  BodySource* body_;
  std::optional<std::string> bodyText_;  // set once readRequestBody() has run
};

}  // namespace ovd::http
