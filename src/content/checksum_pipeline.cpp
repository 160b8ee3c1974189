/*
 * Runs a worker thread that feeds submitted buffer slices to a checksum session in submission
 * order while the sender keeps using the buffers. Buffer indices move between three places under
 * one mutex: the free list, the single index the sender holds (current_), and the job queue. One
 * condition variable wakes both sides on every change. A worker failure is stored once and
 * rethrown to the sender from buffer() or finish().
 */
#include "content/checksum_pipeline.h"

#include <stdexcept>

namespace ovd::content {

ChecksumPipeline::ChecksumPipeline(TransferChecksumSession& session, size_t depth)
    : session_(session), buffers_(depth < 2 ? 2 : depth) {
  for (size_t i = 0; i < buffers_.size(); ++i) free_.push_back(i);
  // The thread starts only after every buffer index is on the free list, because run() reads that
  // shared state at once.
  worker_ = std::thread([this] { run(); });
}

ChecksumPipeline::~ChecksumPipeline() { stop(); }

std::string& ChecksumPipeline::buffer() {
  std::unique_lock lock(mutex_);
  if (current_) return buffers_[*current_];
  // Blocks here while all buffers are still queued or being hashed; a worker failure also wakes
  // the wait so the sender does not hang.
  changed_.wait(lock, [&] { return !free_.empty() || error_; });
  if (error_) std::rethrow_exception(error_);
  current_ = free_.front();
  free_.pop_front();
  return buffers_[*current_];
}

void ChecksumPipeline::submit(size_t offset, size_t length) {
  std::lock_guard lock(mutex_);
  if (!current_) throw std::logic_error("submit() without buffer()");
  if (offset > buffers_[*current_].size() || length > buffers_[*current_].size() - offset)
    throw std::logic_error("submit() beyond the buffer");
  // The index does not go back to free_ here. Only the worker returns it after hashing, so the
  // sender cannot get the same buffer again while it is still being read.
  queued_.push_back({*current_, offset, length});
  current_.reset();
  changed_.notify_all();
}

void ChecksumPipeline::finish() {
  {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mutex_);
  // If finish() already joined the worker, the later join in stop() from the destructor is skipped
  // because the thread is no longer joinable.
  if (error_) std::rethrow_exception(error_);
}

void ChecksumPipeline::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void ChecksumPipeline::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queued_.empty() || finishing_; });
    // stopping_ is checked before the queue, so an abandoned pipeline exits even with jobs still
    // waiting.
    if (stopping_) return;
    if (queued_.empty()) return;  // finishing and drained
    Job job = queued_.front();
    queued_.pop_front();
    // The lock is released during hashing so that buffer() and submit() can proceed at the same
    // time.
    lock.unlock();
    // The buffer is ours until it goes back on the free list: the sender
    // only fills buffers taken from there.
    try {
      session_.update(buffers_[job.index].data() + job.offset, job.length);
    } catch (...) {
      lock.lock();
      error_ = std::current_exception();
      changed_.notify_all();
      // The failed buffer never returns to free_; waiters in buffer() see error_ and rethrow
      // instead.
      return;
    }
    lock.lock();
    free_.push_back(job.index);
    changed_.notify_all();
  }
}

}  // namespace ovd::content
