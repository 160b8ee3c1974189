#include "util/piece_pipeline.h"

#include <stdexcept>

namespace ovd::util {

PiecePipeline::PiecePipeline(size_t pieceSize, size_t count, std::vector<Stage> stages)
    : pieceSize_(pieceSize), stages_(std::move(stages)), queues_(stages_.size()) {
  if (pieceSize == 0 || count == 0 || stages_.empty())
    throw std::invalid_argument("A pipeline needs pieces and stages");
  // Not zeroed: pages are touched only when filled.
  memory_ = std::make_unique_for_overwrite<char[]>(pieceSize * count);
  for (size_t i = 0; i < count; ++i) {
    pieces_.push_back(Piece{memory_.get() + i * pieceSize, pieceSize, 0});
    free_.push_back(i);
  }
  for (size_t s = 0; s < stages_.size(); ++s) threads_.emplace_back([this, s] { run(s); });
}

PiecePipeline::~PiecePipeline() {
  drop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void PiecePipeline::rethrowLocked() {
  if (error_) std::rethrow_exception(error_);
}

PiecePipeline::Piece& PiecePipeline::next() {
  std::unique_lock lock(mutex_);
  rethrowLocked();
  if (!current_) {
    changed_.wait(lock, [&] { return !free_.empty() || error_; });
    rethrowLocked();
    current_ = free_.front();
    free_.pop_front();
    pieces_[*current_].length = 0;
  }
  return pieces_[*current_];
}

void PiecePipeline::submit() {
  {
    std::lock_guard lock(mutex_);
    rethrowLocked();
    if (!current_ || pieces_[*current_].length == 0) return;
    if (pieces_[*current_].length > pieceSize_) throw std::logic_error("Piece filled beyond its size");
    queues_[0].push_back(*current_);
    current_.reset();
    ++inStages_;
  }
  changed_.notify_all();
}

void PiecePipeline::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return inStages_ == 0; });
  rethrowLocked();
}

void PiecePipeline::drop() {
  std::unique_lock lock(mutex_);
  dropping_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return inStages_ == 0; });
  dropping_ = false;
  if (current_) pieces_[*current_].length = 0;
}

void PiecePipeline::run(size_t stage) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queues_[stage].empty(); });
    if (queues_[stage].empty()) return;  // stopping with nothing queued
    size_t index = queues_[stage].front();
    queues_[stage].pop_front();
    if (!error_ && !dropping_) {
      lock.unlock();
      try {
        stages_[stage](pieces_[index]);
      } catch (...) {
        lock.lock();
        if (!error_) error_ = std::current_exception();
        lock.unlock();
      }
      lock.lock();
    }
    if (stage + 1 < stages_.size()) {
      queues_[stage + 1].push_back(index);
    } else {
      free_.push_back(index);
      --inStages_;
    }
    changed_.notify_all();
  }
}

}  // namespace ovd::util
