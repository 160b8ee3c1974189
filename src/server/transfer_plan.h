// What a download request is answered with, decided before a byte is sent:
// the status, the byte span, the framing headers and how the transfer counts.
// A pure function of the request's Range header and the content's facts, so
// that every rule sits in one place and one table test.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovd::server {

// What the answer depends on about the content.
struct ContentFacts {
  std::optional<uint64_t> size;      // absent: unknown (standard input)
  bool supportsRange = false;        // any offset can be read
  bool acceptsInitialRange = false;  // "bytes=0-" counts as no range (single-use readers)
  // Whether reading can (re)start at this offset (a stream handed over to a
  // resuming recipient); consulted only for a usable range.
  std::function<bool(int64_t)> canResumeFrom;
  // Encrypted shares answer whole encryption chunks; absent: plain.
  std::optional<uint64_t> encryptionChunkSize;
};

struct TransferPlan {
  int status = 200;  // 200, 206 or 416
  int64_t start = 0;
  std::optional<int64_t> end;     // inclusive; absent: to the end of unknown-size content
  std::optional<uint64_t> length; // body bytes, when known
  bool ranged = false;            // the request carried a usable Range header
  // An open range (or none): finishing it completes the recipient's
  // logical download, which then counts and waits for an acknowledgement.
  bool completesLogical = true;
  // The whole content from byte 0 without a range: the transfer publishes a
  // checksum, so it is hashed.
  bool hashed = true;
  // Header fields in order (Content-Length, Content-Range, resume hand-off).
  std::vector<std::pair<std::string, std::string>> headers;
};

TransferPlan planTransfer(const std::optional<std::string>& rangeHeader, const ContentFacts& facts);

}  // namespace ovd::server
