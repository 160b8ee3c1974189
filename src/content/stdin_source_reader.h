// Standard input as share content: read once, cached on disk so that later
// downloads re-read it, or (cache off) bridged by a bounded in-memory window.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "content/source_reader.h"

namespace ovd::content {

// Default capacity of the hand-off window (READER_STDIN_HANDOFF_WINDOW_MB).
inline constexpr int64_t DEFAULT_STDIN_HANDOFF_WINDOW_MB = 32;

// The most recent bytes of the stream, at most maxBytes, in memory only.
// Invariant: endOffset - startOffset == bytes held <= maxBytes. Not thread-safe
// (the reader guards it).
class StdinHandoffWindow {
 public:
  // A negative capacity counts as 0.
  explicit StdinHandoffWindow(int64_t maxBytes);
  // Appends a non-empty chunk; bytes beyond capacity drop off the front.
  // With capacity 0 both offsets move to the new end.
  void append(std::string_view data);
  // Up to `maxLength` bytes from stream offset `start`; empty at endOffset.
  // Throws ContentError "Requested resume offset {start} is outside stdin
  // handoff window [{startOffset}, {endOffset}]".
  std::string read(uint64_t start, size_t maxLength) const;
  bool covers(uint64_t offset) const { return offset >= startOffset_ && offset <= endOffset_; }
  uint64_t maxBytes() const { return maxBytes_; }
  uint64_t startOffset() const { return startOffset_; }
  uint64_t endOffset() const { return endOffset_; }

 private:
  uint64_t maxBytes_;
  std::vector<char> ring_;  // stream offset o lives at ring_[o % maxBytes_]; grows up to maxBytes_
  uint64_t startOffset_ = 0;
  uint64_t endOffset_ = 0;
};

class StdinSourceReader : public SourceReader {
 public:
  // `inputFd` is the descriptor read (standard input by default); it is not
  // closed by the reader. With `stdinCache` the content is cached on disk as
  // it streams; without it a hand-off window of READER_STDIN_HANDOFF_WINDOW_MB
  // mebibytes (default 32) is kept instead. Default name:
  // "stdin-{YYYYMMDD-HHMMSS}.bin" in local time.
  explicit StdinSourceReader(const DownloadName& name = {}, bool stdinCache = true,
                             int inputFd = STDIN_FILENO);
  // Stops a background drain, wakes blocked passes and deletes the cache.
  ~StdinSourceReader() override;

  // Absent until the end of input has been read.
  std::optional<uint64_t> size() const override;
  // Empty: standard input has no directory.
  std::string directory() const override { return {}; }
  // The first pass has begun and no cache is complete or being written.
  bool consumed() const override;
  // Order: a hand-off pass when consumed and the window covers `start`; the
  // cache (following it while it is written) when consumed; "Stdin does not
  // support Range/offset resume (not seekable)" for a start above 0;
  // otherwise the first pass over standard input. A consumed reader without
  // a cache throws "Stdin has already been consumed and caching failed".
  // A first pass abandoned part-way with the cache on keeps draining standard
  // input into the cache in the background, so later passes get everything.
  std::unique_ptr<ChunkStream> iterChunks(size_t chunkSize, uint64_t start = 0) override;
  // False for a negative start; true with a complete or growing cache;
  // otherwise whether the window covers `start`.
  bool canResumeFrom(int64_t start) const override;
  // Standard input has no metadata: always true.
  bool validateIntegrity(uint64_t, std::optional<double>, const std::optional<std::string>&,
                         bool) const override {
    return true;
  }
  std::optional<std::string> getMetadataHash() const override { return std::nullopt; }
  const char* className() const override { return "StdinSourceReader"; }

  // The current cache file, if any (tests, diagnostics).
  std::optional<std::string> cachePath() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ovd::content
