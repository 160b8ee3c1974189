/*
 * Reads a file from a FileSystem as chunk streams that start at a given offset. In normal mode
 * FileChunkStream delivers exactly the size found at construction and throws when the file turns
 * out shorter or longer. It can also hand out the raw descriptor range for a caller that sends it
 * directly, then reports the consumed length back. In follow mode FollowChunkStream reads a local
 * file that a writer is still filling, using the shared GrowingFileState to wait for new bytes or
 * the end. The reader also produces a metadata digest and compares stored size and mtime to detect
 * that the file changed.
 */
#include "content/file_source_reader.h"

#include <fmt/format.h>

#include <stdexcept>

#include "console/i18n.h"
#include "content/errors.h"
#include "content/local_file_system.h"
#include "content/path_util.h"
#include "core/errors.h"
#include "crypto/hasher.h"

namespace ovd::content {

namespace {

using Clock = std::chrono::steady_clock;

// Formats with {:g}, so 1500 ms gives "1.5" and 30000 ms gives "30".
std::string seconds(std::chrono::milliseconds d) { return fmt::format("{:g}", d.count() / 1000.0); }

// Normal mode: exactly the announced bytes from `start`, or a loud failure.
class FileChunkStream : public ChunkStream {
 public:
  FileChunkStream(std::shared_ptr<const FileSystem> fs, std::string path, uint64_t size, uint64_t start,
                  size_t chunkSize)
      : fs_(std::move(fs)), path_(std::move(path)), size_(size), position_(start), chunkSize_(chunkSize) {}

  bool next(std::string& chunk) override {
    if (done_) return false;
    open();
    // After consume() the stream's own offset is behind position_, so it is moved forward before
    // the next read.
    if (spanTaken_) {
      // consume() moved on without reading: bring the descriptor's position along.
      stream_->seek(static_cast<int64_t>(position_));
      spanTaken_ = false;
    }
    const uint64_t remaining = size_ - position_;
    if (remaining == 0) {
      char probe;
      // One extra byte at the announced end tells a finished file from one that grew. For a
      // 10-byte file read from 4 in 4-byte chunks, the reads are 4, then 2, then this probe.
      if (stream_->read(&probe, 1) > 0) {
        throw ContentChangedError(
            console::_f("File changed while being read: {} has grown beyond {} bytes", path_, size_));
      }
      done_ = true;
      stream_.reset();
      return false;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunkSize_));
    chunk.resize(want);
    // A short read is returned as it is; only a read of nothing means the file ended early.
    const size_t n = stream_->read(chunk.data(), want);
    if (n == 0) {
      throw ContentChangedError(console::_f("File changed while being read: {} ended after {} of {} bytes",
                                            path_, position_, size_));
    }
    chunk.resize(n);
    position_ += n;
    return true;
  }

  // A local file hands out the rest of the announced size; the end (the
  // check that the file did not grow) stays with next().
  std::optional<FileSpan> fileSpan() override {
    if (done_) return std::nullopt;
    open();
    const int fd = stream_->nativeHandle();
    // A stream without a native descriptor offers no span; the caller then reads through next().
    if (fd < 0) return std::nullopt;
    return FileSpan{fd, position_, size_ - position_};
  }

  void consume(uint64_t length) override {
    if (length > size_ - position_) throw std::logic_error("consume() beyond the file span");
    position_ += length;
    spanTaken_ = true;
  }

 private:
  void open() {
    if (stream_) return;
    stream_ = fs_->open(path_);
    // A fresh descriptor starts at 0, so a nonzero start or a position advanced by consume() needs
    // a seek.
    if (position_ > 0) stream_->seek(static_cast<int64_t>(position_));
  }

  std::shared_ptr<const FileSystem> fs_;
  std::string path_;
  uint64_t size_;
  uint64_t position_;
  size_t chunkSize_;
  std::unique_ptr<ByteStream> stream_;
  bool spanTaken_ = false;  // position_ moved by consume(): the descriptor's offset lags behind
  bool done_ = false;
};

// Follow mode: reads a local file while its writer is still filling it.
class FollowChunkStream : public ChunkStream {
 public:
  FollowChunkStream(std::string path, std::shared_ptr<GrowingFileState> state, uint64_t start,
                    size_t chunkSize, FollowTimeouts timeouts)
      : path_(std::move(path)),
        state_(std::move(state)),
        position_(start),
        chunkSize_(chunkSize),
        timeouts_(timeouts) {}

  bool next(std::string& chunk) override {
    if (done_) return false;
    if (!stream_) open();
    chunk.resize(chunkSize_);
    for (;;) {
      const size_t n = stream_->read(chunk.data(), chunkSize_);
      if (n > 0) {
        chunk.resize(n);
        position_ += n;
        // The deadline restarts on every chunk, so timeouts_.total limits a stretch without new
        // data, not the whole transfer.
        deadline_ = Clock::now() + timeouts_.total;
        return true;
      }
      std::unique_lock lock(state_->mutex);
      // A writer failure is reported before the end check, so a failed cache never looks like a
      // complete file.
      if (state_->error) throw ContentError("Cache writing failed: " + core::describeError(state_->error));
      if (state_->done && position_ >= state_->written) {
        done_ = true;
        stream_.reset();
        return false;
      }
      // The writer may append between the empty read and taking the lock; reading again at once
      // keeps those bytes from waiting out a full timeout.
      if (state_->written > position_) continue;  // written after our read: read again at once
      const auto now = Clock::now();
      if (now >= deadline_) {
        throw FollowTimeoutError(
            fmt::format("Follow mode timeout: no new data for {}s, read {} bytes, written {} bytes",
                        seconds(timeouts_.total), position_, state_->written));
      }
      // Waits for a writer notification for at most timeouts_.wait, and never past the deadline.
      // Every wake-up, including a spurious one, leads back to another read.
      state_->cond.wait_until(lock, std::min(now + timeouts_.wait, deadline_));
    }
  }

 private:
  void open() {
    if (position_ > 0) {
      const auto began = Clock::now();
      std::unique_lock lock(state_->mutex);
      for (;;) {
        if (state_->error) throw ContentError("Cache writing failed: " + core::describeError(state_->error));
        // Opening at an offset the writer has not reached yet would seek past the written data, so
        // the wait lasts until it is reached or writing is done.
        if (state_->written >= position_ || state_->done) break;
        const auto now = Clock::now();
        if (now - began >= timeouts_.total) {
          throw FollowTimeoutError(
              fmt::format("Follow mode timeout: waited {}s for offset {}, only {} bytes available",
                          seconds(timeouts_.total), position_, state_->written));
        }
        state_->cond.wait_until(lock, std::min(now + timeouts_.wait, began + timeouts_.total));
      }
    }
    // Follow mode always opens the local path directly, not through fs_.
    stream_ = openLocalFile(path_);
    if (position_ > 0) stream_->seek(static_cast<int64_t>(position_));
    deadline_ = Clock::now() + timeouts_.total;
  }

  std::string path_;
  std::shared_ptr<GrowingFileState> state_;
  uint64_t position_;
  size_t chunkSize_;
  FollowTimeouts timeouts_;
  std::unique_ptr<ByteStream> stream_;
  Clock::time_point deadline_;
  bool done_ = false;
};

void appendLittleEndian(std::string& out, uint64_t value) {
  // Lowest byte first, eight bytes whatever the value: 0x0102 gives 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

FileSourceReader::FileSourceReader(std::string path, const DownloadName& name,
                                   std::shared_ptr<const FileSystem> fs, bool follow,
                                   std::shared_ptr<GrowingFileState> growingState,
                                   FollowTimeouts followTimeouts)
    : SourceReader(path, "application/octet-stream", true, true),
      fs_(std::move(fs)),
      follow_(follow),
      state_(std::move(growingState)),
      timeouts_(followTimeouts) {
  // Follow mode and a growing-file state must come together: both given or neither.
  if (follow_ != (state_ != nullptr)) {
    throw InvalidArgumentError("Follow mode needs a growing-file state, and only follow mode takes one");
  }
  // build() roots the file system at the file itself, so its root name is the
  // file's name; a file system made here is rooted at the parent directory,
  // and the file's own name is the default instead.
  const bool ownFileSystem = !fs_;
  if (ownFileSystem) {
    std::string dir = posix_path::dirName(path);
    // A bare file name has an empty directory, so "a.txt" is looked up in ".".
    fs_ = std::make_shared<LocalFileSystem>(dir.empty() ? "." : dir);
  }
  if (!fs_->isFile(path)) throw InvalidArgumentError(console::_f("Not a file: {}", path));
  setSize(fs_->getSize(path));
  resolveContentName(name, [&] { return ownFileSystem ? fs_->baseName(path) : fs_->rootName(); });
}

std::string FileSourceReader::directory() const { return fs_->dirName(path()); }

std::unique_ptr<ChunkStream> FileSourceReader::iterChunks(size_t chunkSize, uint64_t start) {
  // A zero chunk size would make every read return nothing.
  if (chunkSize == 0) throw InvalidArgumentError("Chunk size must be positive");
  // A follow-mode start is not checked against the size, since the file may still grow.
  if (follow_) return std::make_unique<FollowChunkStream>(path(), state_, start, chunkSize, timeouts_);
  const uint64_t size = this->size().value_or(0);
  // start equal to the size is allowed; the stream then only probes that the file did not grow.
  if (start > size) {
    throw InvalidArgumentError(
        fmt::format("Start offset {} is beyond the end of {} ({} bytes)", start, path(), size));
  }
  return std::make_unique<FileChunkStream>(fs_, path(), size, start, chunkSize);
}

std::optional<std::string> FileSourceReader::getMetadataHash() const {
  if (!fs_->exists(path())) return std::nullopt;
  Stat st = fs_->stat(path());
  // The digest covers the base name, the size and the mtime in nanoseconds, but not the directory
  // part of the path.
  std::string data = fs_->baseName(path());
  appendLittleEndian(data, st.size);
  // An mtime of 1.5 s becomes 1500000000; a missing mtime counts as 0.
  const auto nanoseconds = static_cast<int64_t>(st.mtime.value_or(0.0) * 1000000000.0);
  appendLittleEndian(data, static_cast<uint64_t>(nanoseconds));
  crypto::Hasher sha(crypto::HashAlgorithm::SHA256);
  sha.update(data);
  return sha.hexDigest();
}

bool FileSourceReader::validateIntegrity(uint64_t storedSize, std::optional<double> storedMtime,
                                         const std::optional<std::string>& storedMetadataHash,
                                         bool raiseOnError) const {
  // Depending on raiseOnError, each failed check either throws with its message or returns false.
  auto fail = [&](const std::string& message) {
    if (raiseOnError) throw ContentError(message);
    return false;
  };
  if (!fs_->exists(path())) return fail("File no longer exists: " + path());
  if (storedMetadataHash) {
    // A stored digest decides on its own, because it already covers size and mtime; the separate
    // comparisons below are skipped.
    if (getMetadataHash() != storedMetadataHash) return fail("File modified: " + path());
    return true;
  }
  Stat st = fs_->stat(path());
  if (st.size != storedSize) return fail("File size changed: " + path());
  // The mtime must be exactly equal, and two missing values count as equal.
  if (st.mtime != storedMtime) return fail("File modified: " + path());
  return true;
}

}  // namespace ovd::content
