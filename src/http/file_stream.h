// Streaming a file (or bytes held in memory) as an answer, with the Range
// header honoured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/range_resolver.h"
#include "util/http_session.h"

namespace ovd::http {

class Response;

struct StreamOptions {
  std::string contentType = "application/octet-stream";
  // Adds "Connection: keep-alive" / "Connection: close" when set.
  std::optional<bool> keepAlive;
  // Bytes per read and write; 0 means TRANSFER_CHUNK_SIZE.
  size_t chunkSize = 0;
  // A Range header that does not parse: whole file with 200, or 416.
  MalformedRange malformedRange = MalformedRange::Ignore;
  // Added after the range fields (before any Connection field).
  util::HTTPHeaders extraHeaders;
};

// Answers with the file at `path` of `fileSize` bytes (absent: unknown,
// e.g. a pipe) for the request's Range header `rangeHeader`:
//   - unknown size: a range answers 416 with Content-Range "bytes */*" and
//     Content-Length 0; otherwise 200, chunked, read in chunks to its end;
//   - known size: an unsatisfiable range answers 416 with Accept-Ranges
//     "bytes", Content-Range "bytes */{size}", Content-Length 0; otherwise 206
//     (range) or 200 with Content-Type, Accept-Ranges "bytes",
//     Content-Length and, for 206, Content-Range "bytes {start}-{end}/{size}",
//     then exactly that many bytes from `start`, one chunk in memory at a
//     time. A file that ends early or fails to read ends the answer short
//     (logged) and the connection is closed.
// The file is opened before anything is sent: failing to open it throws
// std::system_error with nothing written. Client disconnects propagate as
// ClientDisconnected. Returns the body bytes sent.
uint64_t streamFile(Response& response, const std::filesystem::path& path, std::optional<int64_t> fileSize,
                    std::optional<std::string_view> rangeHeader, const StreamOptions& options = {});

// The same answer for bytes held in memory (a rendered page).
uint64_t streamBytes(Response& response, std::string_view data, std::optional<std::string_view> rangeHeader,
                     const StreamOptions& options = {});

}  // namespace ovd::http
