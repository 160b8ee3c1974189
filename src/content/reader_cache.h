// The disk cache a reader fills while it streams content that cannot be read
// twice (standard input, deflated folders), so that later passes re-read it.
//
// Cache files are private content: created exclusively (mkstemp) with mode
// 0600 under TMPDIR, and deleted when the reader goes away, when caching
// fails, and for every reader at the kernel's applicationShutdown event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/growing_file_state.h"
#include "content/source_reader.h"

namespace ovd::content {

// Per-reader cache state. Thread-safe: one writer, any number of readers.
class ReaderCache {
 public:
  // Registers the cache for the shutdown clean-up and makes sure that clean-up
  // is subscribed (once) to the applicationShutdown event.
  static std::shared_ptr<ReaderCache> create(bool enabled);
  ~ReaderCache();
  ReaderCache(const ReaderCache&) = delete;
  ReaderCache& operator=(const ReaderCache&) = delete;

  bool enabled() const { return enabled_; }
  // Creates a new cache file "{TMPDIR}/{prefix}XXXXXX{suffix}" and a fresh
  // GrowingFileState. False when disabled or when the file cannot be created
  // (the content is then streamed without a cache).
  bool startCaching(const std::string& prefix, const std::string& suffix);
  // Appends a chunk (visible to followers at once) and signals progress. A
  // write failure signals done with the error, deletes the file and returns
  // false; the caller carries on uncached.
  bool cacheChunk(std::string_view data);
  // Signals done, closes the file and marks the cache complete. False when no
  // cache was being written.
  bool finalize();
  // Signals done (so followers stop waiting), deletes every cache file this
  // object ever created and forgets the current one. Idempotent.
  void cleanup();

  // A cache is being written: a writer is active and the file exists.
  bool isBeingWritten() const;
  // The cache is complete and the file exists.
  bool isComplete() const;
  // Reads the cache from `start`: following the writer while it is being
  // written, plainly once complete. Throws ContentError "Cache is not available".
  std::unique_ptr<ChunkStream> read(uint64_t start, size_t chunkSize) const;
  // The current cache file, if any.
  std::optional<std::string> path() const;

 private:
  explicit ReaderCache(bool enabled) : enabled_(enabled) {}

  const bool enabled_;
  mutable std::mutex mutex_;  // guards everything below
  std::optional<std::string> path_;
  int fd_ = -1;  // open while caching
  bool complete_ = false;
  std::shared_ptr<GrowingFileState> state_;
  std::vector<std::string> created_;  // every file this cache made, for the clean-up
};

// Cleans up every registered cache and clears the registry; what the
// applicationShutdown observer runs.
void cleanupAllReaderCaches();

}  // namespace ovd::content
