/*
 * Serves one non-seekable input descriptor to any number of passes. A shared Core holds the
 * descriptor, a wake pipe, the disk cache and mutex-guarded stream state: offset, end of input, a
 * stored error, and an optional in-memory hand-off window. The first iterChunks at offset 0 opens
 * a FirstPassStream. Later calls either take the stream over through a HandoffStream, which
 * replays the window, or read the cache. Reading rights go to one owner id at a time, and each
 * takeover issues a newer id. Every read goes through readStep, which refuses any pass that is no
 * longer the owner.
 */
#include "content/stdin_source_reader.h"

#include <fcntl.h>
#include <poll.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "console/i18n.h"
#include "content/errors.h"
#include "content/reader_cache.h"
#include "core/env.h"
#include "core/logging.h"

namespace ovd::content {

namespace {

core::Logger log() { return core::getLogger("ovd.content.stdin"); }

// Sentinel stored in the atomic size until the end of input is read.
constexpr uint64_t SIZE_NOT_KNOWN = std::numeric_limits<uint64_t>::max();
// The clamp against this many mebibytes keeps mb * 1048576 at or below 2^40, well inside int64_t.
constexpr int64_t MAX_WINDOW_MB = 1 << 20;

std::string defaultStdinName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return std::string("stdin-") + text + ".bin";
}

// The reader was destroyed while a pass was blocked on input.
class ReaderClosed : public ContentError {
 public:
  ReaderClosed() : ContentError("Standard input reader was closed") {}
};

}  // namespace

// ---- StdinHandoffWindow ----------------------------------------------------

StdinHandoffWindow::StdinHandoffWindow(int64_t maxBytes) : maxBytes_(maxBytes < 0 ? 0 : uint64_t(maxBytes)) {}

// Example with capacity 10 and 12 bytes held (start 2): a 13-byte chunk gives newEnd 25, only its
// last 10 bytes are kept, and they land at ring positions 5..9 and then 0..4. Start becomes max(2,
// 15) = 15.
void StdinHandoffWindow::append(std::string_view data) {
  if (data.empty()) return;
  const uint64_t newEnd = endOffset_ + data.size();
  // Capacity 0 holds nothing, so only the current end offset stays covered.
  if (maxBytes_ == 0) {
    startOffset_ = endOffset_ = newEnd;
    return;
  }
  if (data.size() > maxBytes_) {  // only the tail can be kept
    data.remove_prefix(data.size() - static_cast<size_t>(maxBytes_));
  }
  const uint64_t firstKept = newEnd - data.size();
  // The ring grows only to the bytes seen so far; until the stream reaches capacity, offset o sits
  // at index o itself.
  const size_t needed = static_cast<size_t>(std::min<uint64_t>(maxBytes_, newEnd));
  if (ring_.size() < needed) ring_.resize(needed);
  // At most two copies: up to the end of the ring, then wrapping to its front.
  for (size_t done = 0; done < data.size();) {
    const size_t at = static_cast<size_t>((firstKept + done) % maxBytes_);
    const size_t n = std::min(data.size() - done, ring_.size() - at);
    std::memcpy(ring_.data() + at, data.data() + done, n);
    done += n;
  }
  endOffset_ = newEnd;
  // The start only moves forward, trailing the end by capacity once more than capacity bytes have
  // arrived.
  startOffset_ = std::max(startOffset_, newEnd > maxBytes_ ? newEnd - maxBytes_ : 0);
}

std::string StdinHandoffWindow::read(uint64_t start, size_t maxLength) const {
  if (!covers(start)) {
    throw ContentError(fmt::format("Requested resume offset {} is outside stdin handoff window [{}, {}]",
                                   start, startOffset_, endOffset_));
  }
  // Reading at endOffset gives length 0, so the loop never runs. That also keeps a capacity-0
  // window from reaching the modulo by zero.
  const size_t length = static_cast<size_t>(std::min<uint64_t>(maxLength, endOffset_ - start));
  std::string out(length, '\0');
  for (size_t done = 0; done < length;) {
    const size_t at = static_cast<size_t>((start + done) % maxBytes_);
    const size_t n = std::min(length - done, ring_.size() - at);
    std::memcpy(out.data() + done, ring_.data() + at, n);
    done += n;
  }
  return out;
}

// ---- shared stream state ---------------------------------------------------

struct StdinSourceReader::Core {
  // STARTING covers cache setup done outside the lock; iterChunks waits it out so no caller sees a
  // half-made first pass.
  enum class FirstPass { NOT_STARTED, STARTING, STARTED };

  int fd;
  int wakeRead = -1;  // becomes readable when the reader is destroyed
  int wakeWrite = -1;
  std::shared_ptr<ReaderCache> cache;
  // Atomic so size() can read it without taking the mutex.
  std::atomic<uint64_t> size{SIZE_NOT_KNOWN};

  mutable std::mutex mutex;      // guards the fields below
  std::condition_variable cond;  // notified whenever one of them changes
  FirstPass firstPass = FirstPass::NOT_STARTED;
  // Ids only increase, so a taken-over pass can never become the owner again.
  uint64_t ownerCounter = 0;
  uint64_t owner = 0;   // id of the pass that may read standard input
  uint64_t offset = 0;  // bytes taken from standard input so far
  bool eof = false;
  std::exception_ptr error;  // a failure of the stream, raised to every later pass
  // Set while one pass reads outside the lock; a hand-off pass waits on it rather than start a
  // second concurrent read.
  bool readInProgress = false;
  // Present only when the cache is off (see the constructor).
  std::optional<StdinHandoffWindow> window;
  bool stopping = false;
  std::thread drain;  // keeps an abandoned first pass's input flowing into the cache

  ~Core() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  // Whatever is available now, up to `max` bytes; empty at the end of input.
  std::string readInput(size_t max) {
    std::string buffer(max, '\0');
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      // When pipe creation failed, wakeRead is -1 and only the input is polled, so a blocked read
      // cannot be woken. The timeout is infinite.
      int ready = ::poll(fds, wakeRead >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError(console::_f("Cannot read standard input: {}", std::strerror(errno)), errno);
      }
      // Checked before the input, so destruction wins even when data is ready.
      if (wakeRead >= 0 && fds[1].revents != 0) throw ReaderClosed();
      // A descriptor that is not open reports POLLNVAL at once, rather than blocking forever.
      if (fds[0].revents & POLLNVAL)
        throw FileSystemError(console::_("Cannot read standard input: bad descriptor"), EBADF);
      if (fds[0].revents == 0) continue;
      // A read of 0 bytes at end of input shrinks the buffer to empty, which callers treat as the
      // end.
      ssize_t n = ::read(fd, buffer.data(), max);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw FileSystemError(console::_f("Cannot read standard input: {}", std::strerror(errno)), errno);
      }
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
  }

  // One read of standard input by the pass `ownerId`: the chunk is cached and
  // recorded (offset, window) before any other pass can see that no read is
  // in progress, so a pass that takes over neither skips nor repeats bytes.
  // Returns the chunk, empty at the end of input.
  std::string readStep(uint64_t ownerId, size_t chunkSize) {
    {
      std::lock_guard lock(mutex);
      // A replaced pass learns of its takeover here, on its next read.
      if (owner != ownerId) throw StdinHandoffTakenOver();
      readInProgress = true;
    }
    std::string data;
    try {
      // Input is read without the mutex, so other passes and iterChunks are not blocked while
      // waiting for data.
      data = readInput(chunkSize);
    } catch (...) {
      {
        std::lock_guard lock(mutex);
        // The failure is stored so every hand-off pass rethrows it instead of reading again.
        error = std::current_exception();
        readInProgress = false;
      }
      cond.notify_all();
      cache->cleanup();
      throw;
    }
    // Cached before the offset is published, so a pass following the cache never sees an offset
    // the cache has not reached.
    if (!data.empty()) cache->cacheChunk(data);
    uint64_t total;
    {
      std::lock_guard lock(mutex);
      if (data.empty()) {
        eof = true;
      } else {
        offset += data.size();
        if (window) window->append(data);
      }
      readInProgress = false;
      total = offset;
    }
    cond.notify_all();
    if (data.empty()) {
      // At end of input the total becomes the known size, whether or not the cache finalizes.
      size.store(total);
      if (cache->finalize()) {
        size.store(total);
        log().debug("Standard input cached completely ({} bytes)", total);
      }
    }
    return data;
  }

  void startDrain(uint64_t ownerId, size_t chunkSize) {
    // Only a cache still being written has a reason to keep input flowing.
    if (!cache->isBeingWritten()) return;
    std::lock_guard lock(mutex);
    // No drain once stopping, at end of input, after ownership has moved to a hand-off pass, or
    // when one already runs.
    if (stopping || eof || owner != ownerId || drain.joinable()) return;
    log().debug("First pass abandoned at offset {}; draining standard input into the cache", offset);
    drain = std::thread([this, ownerId, chunkSize] {
      try {
        // Runs until end of input, until the cache stops being written, or until an error such as
        // ReaderClosed from shutdown's wake byte or a takeover.
        while (cache->isBeingWritten()) {
          if (readStep(ownerId, chunkSize).empty()) break;
        }
      } catch (const std::exception& e) {
        log().debug("Background drain of standard input stopped: {}", e.what());
      } catch (...) {
        log().debug("Background drain of standard input stopped");
      }
    });
  }

  void shutdown() {
    std::thread worker;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      // The thread is moved out under the lock but joined outside it, because the drain's readStep
      // needs the same mutex.
      worker = std::move(drain);
    }
    if (wakeWrite >= 0) {
      // One byte makes the wake pipe readable, so every blocked readInput throws ReaderClosed.
      const char byte = 1;
      while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    cond.notify_all();
    if (worker.joinable()) worker.join();
    // Cleanup comes after the join, so the drain is no longer writing to the cache.
    cache->cleanup();
  }
};

namespace {

// The first pass: the one that reads standard input from its start.
class FirstPassStream : public ChunkStream {
 public:
  FirstPassStream(std::shared_ptr<StdinSourceReader::Core> core, uint64_t ownerId, size_t chunkSize)
      : core_(std::move(core)), ownerId_(ownerId), chunkSize_(chunkSize) {}

  // A pass dropped before the end of input hands its remaining reading to a background drain.
  ~FirstPassStream() override {
    if (finished_) return;
    try {
      core_->startDrain(ownerId_, chunkSize_);
    } catch (const std::exception& e) {
      log().debug("Cannot drain standard input in the background: {}", e.what());
    }
  }

  bool next(std::string& chunk) override {
    if (finished_) return false;
    try {
      chunk = core_->readStep(ownerId_, chunkSize_);
    } catch (...) {
      // After an exception finished_ is set, so the destructor starts no drain for a pass that
      // failed or was replaced.
      finished_ = true;  // failed or taken over: nothing left to drain for this pass
      throw;
    }
    if (chunk.empty()) {
      finished_ = true;
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<StdinSourceReader::Core> core_;
  uint64_t ownerId_;
  size_t chunkSize_;
  bool finished_ = false;
};

// A pass that takes the stream over at `start`: replays the window, then
// reads standard input itself.
class HandoffStream : public ChunkStream {
 public:
  HandoffStream(std::shared_ptr<StdinSourceReader::Core> core, uint64_t ownerId, uint64_t start,
                size_t chunkSize)
      : core_(std::move(core)), ownerId_(ownerId), cursor_(start), chunkSize_(chunkSize) {}

  // Loops under the lock until it can replay bytes from the window, report the end, or read input
  // itself. c.window is always present here, because iterChunks creates hand-off passes only when
  // a window exists.
  bool next(std::string& chunk) override {
    auto& c = *core_;
    for (;;) {
      {
        std::unique_lock lock(c.mutex);
        if (c.error) std::rethrow_exception(c.error);
        // The window keeps moving while this pass waits, and it may already have dropped the
        // cursor's bytes.
        if (!c.window->covers(cursor_)) {
          throw ContentError(
              fmt::format("stdin handoff window no longer covers offset {}; available range is [{}, {}]",
                          cursor_, c.window->startOffset(), c.window->endOffset()));
        }
        if (cursor_ < c.offset) {
          chunk = c.window->read(cursor_, chunkSize_);
          cursor_ += chunk.size();
          return true;
        }
        if (c.eof) return false;
        // Another pass is reading; after its readStep notifies, the cursor is checked again and
        // the new bytes are replayed.
        if (c.readInProgress) {
          c.cond.wait(lock);
          continue;
        }
      }
      // May throw StdinHandoffTakenOver if a newer hand-off pass has taken the ownership.
      chunk = c.readStep(ownerId_, chunkSize_);
      if (chunk.empty()) return false;
      cursor_ += chunk.size();
      return true;
    }
  }

 private:
  std::shared_ptr<StdinSourceReader::Core> core_;
  uint64_t ownerId_;
  uint64_t cursor_;
  size_t chunkSize_;
};

}  // namespace

// ---- StdinSourceReader -----------------------------------------------------

StdinSourceReader::StdinSourceReader(const DownloadName& name, bool stdinCache, int inputFd)
    : SourceReader("-", "application/octet-stream", false, false), core_(std::make_shared<Core>()) {
  resolveContentName(name, defaultStdinName);
  core_->fd = inputFd;
  int pipeFds[2];
  // Non-blocking so shutdown's single write never blocks; close-on-exec keeps the pipe out of
  // child processes.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
    core_->wakeRead = pipeFds[0];
    core_->wakeWrite = pipeFds[1];
  }
  core_->cache = ReaderCache::create(stdinCache);
  if (!stdinCache) {
    int64_t mb = core::getEnv("READER_STDIN_HANDOFF_WINDOW_MB", DEFAULT_STDIN_HANDOFF_WINDOW_MB);
    // Example: the default 32 gives 33,554,432 bytes; -1 gives a negative byte count that the
    // window treats as 0.
    mb = std::clamp<int64_t>(mb, -1, MAX_WINDOW_MB);
    core_->window.emplace(mb * 1048576);
  }
}

StdinSourceReader::~StdinSourceReader() { core_->shutdown(); }

std::optional<uint64_t> StdinSourceReader::size() const {
  uint64_t s = core_->size.load();
  if (s == SIZE_NOT_KNOWN) return std::nullopt;
  return s;
}

bool StdinSourceReader::consumed() const {
  {
    std::lock_guard lock(core_->mutex);
    // Before any first pass, standard input is untouched.
    if (core_->firstPass == Core::FirstPass::NOT_STARTED) return false;
  }
  // Once started, consumed means no cache is complete or being written: the cache is off, or it
  // has been removed.
  return !(core_->cache->isComplete() || core_->cache->isBeingWritten());
}

bool StdinSourceReader::canResumeFrom(int64_t start) const {
  if (start < 0) return false;
  // A complete or growing cache answers any offset, and is checked before the window.
  if (core_->cache->isComplete() || core_->cache->isBeingWritten()) return true;
  std::lock_guard lock(core_->mutex);
  return core_->window && core_->window->covers(static_cast<uint64_t>(start));
}

std::optional<std::string> StdinSourceReader::cachePath() const { return core_->cache->path(); }

std::unique_ptr<ChunkStream> StdinSourceReader::iterChunks(size_t chunkSize, uint64_t start) {
  if (chunkSize == 0) throw InvalidArgumentError("Chunk size must be positive");
  Core& c = *core_;
  for (;;) {
    bool started;
    {
      // A first pass being set up is waited for, so nobody sees it half-made.
      std::unique_lock lock(c.mutex);
      // Waits out another caller's cache setup, then loops back in case that setup failed.
      c.cond.wait(lock, [&] { return c.firstPass != Core::FirstPass::STARTING; });
      started = c.firstPass == Core::FirstPass::STARTED;
    }
    if (started) {
      // With the window, a new owner id is issued; the previous owner's next readStep then throws.
      if (c.window && canResumeFrom(static_cast<int64_t>(start))) {
        uint64_t ownerId;
        {
          std::lock_guard lock(c.mutex);
          ownerId = ++c.ownerCounter;
          c.owner = ownerId;
        }
        c.cond.notify_all();
        log().info("Resuming standard input from offset {}", start);
        return std::make_unique<HandoffStream>(core_, ownerId, start, chunkSize);
      }
      // With the cache on there is no window, so the cache is read from start, following it while
      // it is written.
      if (c.cache->isComplete() || c.cache->isBeingWritten()) return c.cache->read(start, chunkSize);
      throw ContentError(console::_("Stdin has already been consumed and caching failed"));
    }
    // Before any pass, only offset 0 is allowed: bytes before start would have to be read and
    // thrown away.
    if (start > 0)
      throw ContentError(console::_("Stdin does not support Range/offset resume (not seekable)"));
    {
      std::lock_guard lock(c.mutex);
      // Another caller claimed the first pass between the two locks; looping back waits for its
      // setup.
      if (c.firstPass != Core::FirstPass::NOT_STARTED) continue;  // another request won the race
      c.firstPass = Core::FirstPass::STARTING;
    }
    bool cached = false;
    try {
      cached = c.cache->startCaching("stdin_cache_", ".bin");
    } catch (...) {
      {
        std::lock_guard lock(c.mutex);
        // Failed setup returns to NOT_STARTED and wakes waiters, so a later call can try again.
        c.firstPass = Core::FirstPass::NOT_STARTED;
      }
      c.cond.notify_all();
      throw;
    }
    uint64_t ownerId;
    {
      std::lock_guard lock(c.mutex);
      ownerId = ++c.ownerCounter;
      c.owner = ownerId;
      c.firstPass = Core::FirstPass::STARTED;
    }
    c.cond.notify_all();
    log().debug("Reading standard input (cache {})", cached ? "on" : "off");
    return std::make_unique<FirstPassStream>(core_, ownerId, chunkSize);
  }
}

}  // namespace ovd::content
