/*
 * Implements the per-reader disk cache. startCaching opens a private temporary file, cacheChunk
 * appends to it and reports progress through a shared GrowingFileState, finalize closes it and
 * marks it complete, and read hands out a stream that either follows the live writer or reads the
 * finished file. Every cache made by create is entered in a process-wide registry of weak
 * pointers, so cleanupAllReaderCaches, run by the shutdown observer, can delete the files of
 * caches still alive. Methods copy what they need under mutex_ and do signalling, closing and
 * logging after releasing it; the write loop in cacheChunk runs under the lock.
 */
#include "content/reader_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "content/errors.h"
#include "content/file_source_reader.h"
#include "core/env.h"
#include "core/event_service.h"
#include "core/logging.h"
#include "core/ovd_event.h"

namespace ovd::content {

namespace {

core::Logger log() { return core::getLogger("ovd.content.cache"); }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Holds weak pointers so the registry never keeps a cache alive; expired entries are pruned
// whenever create adds a new one.
struct Registry {
  std::mutex mutex;  // guards caches
  std::vector<std::weak_ptr<ReaderCache>> caches;
};

// Never destroyed: the shutdown observer uses it while the process exits,
// after function-local statics may already be gone.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

const core::Observer& shutdownObserver() {
  // Leaked like the registry. Because it is a single fixed object, find and subscribe always
  // receive the same observer.
  static const core::Observer* observer =
      new core::Observer(core::makeObserver([](const core::Payload&) { cleanupAllReaderCaches(); }));
  return *observer;
}

// The event service ignores an observer that is already subscribed, and the
// lookup below re-subscribes after a test reset the service.
void ensureShutdownSubscription() {
  auto& events = core::EventService::instance();
  const std::string& key = core::OvdEvent::applicationShutdown.key();
  // Without a registered shutdown event nothing is subscribed, and caches then depend on their
  // destructors calling cleanup.
  if (!events.isRegistered(key)) {
    log().debug("Shutdown event not registered; caches are removed with their readers only");
    return;
  }
  if (events.find(key, shutdownObserver()) < 0) events.subscribe(key, shutdownObserver());
}

}  // namespace

// Updates the count under the state's own mutex and notifies only after unlocking, so woken
// followers do not block straight away on that mutex.
void GrowingFileState::signalProgress(uint64_t bytesWritten) {
  {
    std::lock_guard lock(mutex);
    written += bytesWritten;
  }
  cond.notify_all();
}

void GrowingFileState::signalDone(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex);
    // An earlier error is kept when a later call passes none, so a cleanup after a failed write
    // does not erase the failure.
    if (failure) error = failure;
    done = true;
  }
  cond.notify_all();
}

std::shared_ptr<ReaderCache> ReaderCache::create(bool enabled) {
  // The constructor is private, which is why new is used here instead of make_shared.
  std::shared_ptr<ReaderCache> cache(new ReaderCache(enabled));
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.caches, [](const auto& weak) { return weak.expired(); });
    r.caches.push_back(cache);
  }
  ensureShutdownSubscription();
  return cache;
}

ReaderCache::~ReaderCache() { cleanup(); }

bool ReaderCache::startCaching(const std::string& prefix, const std::string& suffix) {
  if (!enabled_) return false;
  // An empty TMPDIR falls back to /tmp, just as an unset one does.
  std::string dir = core::getEnv("TMPDIR", "/tmp");
  if (dir.empty()) dir = "/tmp";
  // Example: TMPDIR "/var/tmp/", prefix "ovd-" and suffix ".bin" give "/var/tmp/ovd-XXXXXX.bin".
  // mkostemps replaces the six X's, which is why it is given the suffix length.
  std::string pattern = dir + (dir.back() == '/' ? "" : "/") + prefix + "XXXXXX" + suffix;
  // mkostemps rewrites the name in place, so a writable NUL-terminated copy is made.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    log().debug("Cannot create a cache file in {}: {}", dir, std::strerror(errno));
    return false;
  }
  ::fchmod(fd, 0600);
  auto state = std::make_shared<GrowingFileState>();
  int oldFd = -1;
  std::shared_ptr<GrowingFileState> oldState;
  {
    std::lock_guard lock(mutex_);
    oldFd = fd_;
    oldState = std::move(state_);
    fd_ = fd;
    path_ = std::string(name.data());
    complete_ = false;
    state_ = state;
    created_.push_back(*path_);
  }
  if (oldFd >= 0) ::close(oldFd);
  if (oldState) oldState->signalDone();
  log().debug("Caching content in {}", name.data());
  return true;
}

bool ReaderCache::cacheChunk(std::string_view data) {
  std::shared_ptr<GrowingFileState> state;
  int failedErrno = 0;
  int failedFd = -1;
  std::optional<std::string> failedPath;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    size_t done = 0;
    // Loops over partial writes and retries on EINTR, so a chunk is either written whole or the
    // cache is dropped.
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failedErrno = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    state = state_;
    // On failure the descriptor and path are removed under the lock, so isBeingWritten, read and
    // later cacheChunk calls no longer see a cache before the file is unlinked.
    if (failedErrno != 0) {
      failedFd = fd_;
      failedPath = path_;
      fd_ = -1;
      path_.reset();
    }
  }
  if (failedErrno != 0) {
    std::string reason = std::strerror(failedErrno);
    log().debug("Cache write failed ({}); continuing without a cache", reason);
    // The state is marked done with a ContentError carrying the errno text, so followers of the
    // growing file get the failure.
    if (state) state->signalDone(std::make_exception_ptr(ContentError(reason)));
    ::close(failedFd);
    if (failedPath) ::unlink(failedPath->c_str());
    return false;
  }
  if (state) state->signalProgress(data.size());
  return true;
}

bool ReaderCache::finalize() {
  std::shared_ptr<GrowingFileState> state;
  int fd;
  {
    std::lock_guard lock(mutex_);
    // Returns false when no file is open, for example after a write failure or on a second
    // finalize.
    if (fd_ < 0) return false;
    fd = fd_;
    fd_ = -1;
    complete_ = true;  // before waking followers, so no pass sees "no cache" in between
    state = state_;
  }
  if (state) state->signalDone();
  ::close(fd);
  return true;
}

// Takes every field out under the lock, then signals, closes and unlinks outside it. A second call
// finds nothing left, so it may run both from the destructor and at shutdown.
void ReaderCache::cleanup() {
  std::shared_ptr<GrowingFileState> state;
  std::vector<std::string> files;
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = fd_;
    fd_ = -1;
    state = std::move(state_);
    files.swap(created_);
    path_.reset();
    complete_ = false;
  }
  if (state) state->signalDone();
  if (fd >= 0) ::close(fd);
  for (const auto& file : files) {
    // A file already unlinked after a failed write simply fails to unlink here and is skipped
    // without logging.
    if (::unlink(file.c_str()) == 0) log().debug("Removed cache file {}", file);
  }
}

// True only with an open descriptor, a state not yet done, and the file still on disk; if the
// temporary file is deleted externally, the result is false.
bool ReaderCache::isBeingWritten() const {
  std::shared_ptr<GrowingFileState> state;
  std::optional<std::string> path;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    state = state_;
    path = path_;
  }
  if (!state || !path) return false;
  {
    std::lock_guard lock(state->mutex);
    if (state->done) return false;
  }
  return fileExists(*path);
}

bool ReaderCache::isComplete() const {
  std::optional<std::string> path;
  {
    std::lock_guard lock(mutex_);
    if (!complete_) return false;
    path = path_;
  }
  return path && fileExists(*path);
}

std::optional<std::string> ReaderCache::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::unique_ptr<ChunkStream> ReaderCache::read(uint64_t start, size_t chunkSize) const {
  std::shared_ptr<GrowingFileState> state;
  std::optional<std::string> path;
  bool complete;
  {
    std::lock_guard lock(mutex_);
    state = state_;
    path = path_;
    complete = complete_;
  }
  // While the writer is active, the returned stream follows the growing file through the shared
  // state; once the cache is complete it reads the file plainly. Everything else throws: no path,
  // a file missing from disk, or a state that is done without the cache being complete (after
  // cleanup or a failed write).
  if (path && fileExists(*path)) {
    bool writing = false;
    if (state && !complete) {
      std::lock_guard lock(state->mutex);
      writing = !state->done;
    }
    if (writing) {
      FileSourceReader follower(*path, std::string("cache"), nullptr, true, state);
      return follower.iterChunks(chunkSize, start);
    }
    if (complete) {
      FileSourceReader reader(*path, std::string("cache"));
      return reader.iterChunks(chunkSize, start);
    }
  }
  throw ContentError("Cache is not available");
}

// Takes strong references and clears the registry under its lock, then cleans up outside it, so no
// cache's own mutex is taken while the registry lock is held.
void cleanupAllReaderCaches() {
  std::vector<std::shared_ptr<ReaderCache>> live;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& weak : r.caches) {
      if (auto cache = weak.lock()) live.push_back(std::move(cache));
    }
    r.caches.clear();
  }
  for (auto& cache : live) cache->cleanup();
}

}  // namespace ovd::content
