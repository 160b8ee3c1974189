// A producer thread fills fixed-size buffers ("pieces") and hands them to a
// chain of stages; each stage runs on a thread of its own and sees every
// piece in the order it was handed over, after the stage before it. A piece
// that left the last stage is free to be filled again. With a chain such as
// hash -> decrypt and write, the stages of successive pieces overlap on
// several cores while memory stays at `count` pieces.
//
// Threads: next(), submit(), wait(), drop() and the destructor belong to the
// producer (one thread). Stage functions run on the pipeline's threads, one
// piece at a time per stage; a stage may use state the producer changes
// only while the pipeline is idle (after wait() or drop()), since handing a
// piece over orders the producer's earlier writes before the stage's reads.
//
// Failures: the first exception a stage throws is kept; every piece queued
// after it is skipped by all stages, and next(), submit() and wait() rethrow
// it on the producer's thread from then on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ovd::util {

class PiecePipeline {
 public:
  struct Piece {
    char* data = nullptr;
    size_t capacity = 0;  // the piece size
    size_t length = 0;    // bytes filled by the producer
  };
  using Stage = std::function<void(Piece&)>;

  // `count` (at least 1) pieces of `pieceSize` bytes, one thread per stage
  // (at least one stage).
  PiecePipeline(size_t pieceSize, size_t count, std::vector<Stage> stages);
  // drop(), then the threads end.
  ~PiecePipeline();
  PiecePipeline(const PiecePipeline&) = delete;
  PiecePipeline& operator=(const PiecePipeline&) = delete;

  // The piece to fill, length 0 when newly taken; the same piece until
  // submit(). Waits while every piece is in the stages (back-pressure).
  Piece& next();
  // Hands the piece from next() to the first stage (an empty one is kept for
  // filling instead).
  void submit();
  // Waits until every submitted piece has left the last stage.
  void wait();
  // Skips every submitted piece that no stage has started, waits for the
  // pieces under way and empties the piece being filled. Never throws; a
  // stage failure stays for the next call to rethrow.
  void drop();

 private:
  void run(size_t stage);
  void rethrowLocked();

  const size_t pieceSize_;
  std::unique_ptr<char[]> memory_;
  std::vector<Piece> pieces_;
  std::vector<Stage> stages_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the queue before each stage, the free pieces, the
  // piece being filled, how many pieces are in the stages, the first failure.
  std::vector<std::deque<size_t>> queues_;
  std::deque<size_t> free_;
  std::optional<size_t> current_;
  size_t inStages_ = 0;
  bool dropping_ = false;  // stages pass pieces on without running
  bool stopping_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

}  // namespace ovd::util
