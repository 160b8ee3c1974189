// A single file as share content, through any FileSystem; also the reader of
// a cache file that another thread is still writing (follow mode).
#pragma once

#include <chrono>
#include <memory>

#include "content/file_system.h"
#include "content/growing_file_state.h"
#include "content/source_reader.h"

namespace ovd::content {

// Longest single wait of a follow-mode read for its writer.
inline constexpr std::chrono::seconds FOLLOW_WAIT_TIMEOUT{30};
// Longest time a follow-mode read goes without new data before it fails.
inline constexpr std::chrono::seconds FOLLOW_TOTAL_TIMEOUT{300};

struct FollowTimeouts {
  std::chrono::milliseconds wait = FOLLOW_WAIT_TIMEOUT;
  std::chrono::milliseconds total = FOLLOW_TOTAL_TIMEOUT;
};

class FileSourceReader : public SourceReader {
 public:
  // `fs` defaults to a local file system rooted at the path's directory (or
  // "."). Throws InvalidArgumentError "Not a file: {path}" unless the file
  // system reports a regular file there. Follow mode reads a file that the
  // writer of `growingState` is still filling (both must be given together).
  FileSourceReader(std::string path, const DownloadName& name = {},
                   std::shared_ptr<const FileSystem> fs = nullptr, bool follow = false,
                   std::shared_ptr<GrowingFileState> growingState = nullptr,
                   FollowTimeouts followTimeouts = {});

  // The file system's parent directory of the path.
  std::string directory() const override;

  // Each pass opens its own handle. Normal mode delivers exactly the size
  // announced at construction: a file that ends early or holds more bytes
  // throws ContentChangedError rather than ending the stream. A start beyond
  // the size throws InvalidArgumentError. Follow mode reads until the writer
  // is done and everything written has been read; a writer failure throws
  // "Cache writing failed: {error}", a stall FollowTimeoutError.
  std::unique_ptr<ChunkStream> iterChunks(size_t chunkSize, uint64_t start = 0) override;

  // Order: path gone ("File no longer exists: {path}"), then with a stored
  // hash a different hash ("File modified: {path}"), else a different size
  // ("File size changed: {path}") or modification time ("File modified: {path}").
  bool validateIntegrity(uint64_t storedSize, std::optional<double> storedMtime,
                         const std::optional<std::string>& storedMetadataHash,
                         bool raiseOnError) const override;
  // SHA-256 (hex) over the UTF-8 base name, the size (8 bytes, unsigned
  // little-endian) and the modification time in integer nanoseconds (8 bytes,
  // signed little-endian; absent counts as 0). Absent when the path is gone.
  std::optional<std::string> getMetadataHash() const override;
  const char* className() const override { return "FileSourceReader"; }

  const std::shared_ptr<const FileSystem>& fileSystem() const { return fs_; }

 private:
  std::shared_ptr<const FileSystem> fs_;
  bool follow_;
  std::shared_ptr<GrowingFileState> state_;
  FollowTimeouts timeouts_;
};

}  // namespace ovd::content
