/*
 * Tests ordering, back-pressure, failure and drop by holding a stage at a Gate, so the test knows
 * which pieces are under way, queued or free when it acts. Each piece carries one int written by
 * fill() and read back by valueOf(). The stage lambdas append to vectors that the test reads only
 * after wait(), drop() or destruction has settled the stages.
 */
#include "util/piece_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovd::util {
namespace {

using namespace std::chrono_literals;

// A door a stage waits at until the test opens it.
class Gate {
 public:
  // Counts the arrival and wakes awaitArrival() before blocking; the gate never closes, so once
  // open() has run every pass returns at once.
  void pass() {
    std::unique_lock lock(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once any stage has reached pass(), so the test knows a piece is under way rather than
  // still queued.
  void awaitArrival() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return arrived_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

void fill(PiecePipeline& p, int value) {
  auto& piece = p.next();
  std::memcpy(piece.data, &value, sizeof value);
  piece.length = sizeof value;
  p.submit();
}

int valueOf(const PiecePipeline::Piece& piece) {
  int v;
  std::memcpy(&v, piece.data, sizeof v);
  return v;
}

TEST(PiecePipeline, EveryStageSeesThePiecesInOrderAndAFullPipelineHoldsTheProducerBack) {
  std::vector<int> first, second;
  Gate gate;
  PiecePipeline p(16, 3,
                  {[&](PiecePipeline::Piece& piece) { first.push_back(valueOf(piece)); },
                   [&](PiecePipeline::Piece& piece) {
                     gate.pass();
                     second.push_back(valueOf(piece));
                   }});
  // Piece 0 holds the second stage at the gate, so pieces 1 and 2 stay queued before it and none
  // of the three returns to the free list.
  for (int i = 0; i < 3; ++i) fill(p, i);
  // All three pieces are in the stages: taking a fourth waits for the gate.
  auto fourth = std::async(std::launch::async, [&] { return &p.next(); });
  EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
  gate.open();
  // next() hands out the same piece until submit(), so fill(p, 3) below takes this piece again.
  fourth.get()->length = 0;
  for (int i = 3; i < 200; ++i) fill(p, i);
  p.wait();
  ASSERT_EQ(first.size(), 200u);
  ASSERT_EQ(second.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(first[i], i);
    EXPECT_EQ(second[i], i);
  }
}

TEST(PiecePipeline, AStageFailureReachesTheProducerAndLaterPiecesAreSkipped) {
  std::vector<int> written;
  PiecePipeline p(16, 2,
                  {[](PiecePipeline::Piece&) {},
                   [&](PiecePipeline::Piece& piece) {
                     if (valueOf(piece) == 5) throw std::runtime_error("No space left on device");
                     written.push_back(valueOf(piece));
                   }});
  try {
    // With only two pieces the producer soon blocks in next(); the failure on value 5 comes back
    // from whichever of next(), submit() or wait() runs after it.
    for (int i = 0; i < 1000; ++i) fill(p, i);
    p.wait();
    FAIL() << "the failure was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No space left on device");
  }
  EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_THROW(p.wait(), std::runtime_error);
  EXPECT_THROW(p.next(), std::runtime_error);
  p.drop();  // never throws
}

TEST(PiecePipeline, DropSkipsQueuedPiecesAndThePipelineCarriesOn) {
  std::vector<int> first, second;
  Gate gate;
  PiecePipeline p(16, 4,
                  {[&](PiecePipeline::Piece& piece) {
                     if (valueOf(piece) == 0) gate.pass();
                     first.push_back(valueOf(piece));
                   },
                   [&](PiecePipeline::Piece& piece) { second.push_back(valueOf(piece)); }});
  for (int i = 0; i < 3; ++i) fill(p, i);
  p.next().length = 7;  // a piece being filled
  // Without this wait piece 0 might still be queued, and drop() would skip it instead of waiting
  // for it.
  gate.awaitArrival();
  // drop() blocks until piece 0 leaves the first stage, so the gate has to be opened from another
  // thread.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open();
  });
  p.drop();  // waits for piece 0 under way, skips 1 and 2
  opener.join();
  EXPECT_EQ(first, std::vector<int>{0});
  EXPECT_TRUE(second.empty()) << "a piece under way at the drop goes no further";
  EXPECT_EQ(p.next().length, 0u) << "the piece being filled is emptied";
  fill(p, 9);
  p.wait();
  EXPECT_EQ(first, (std::vector<int>{0, 9}));
  EXPECT_EQ(second, std::vector<int>{9});
}

TEST(PiecePipeline, DestroyingWithPiecesQueuedEndsTheThreads) {
  Gate gate;
  std::atomic<int> seen{0};
  std::thread opener;
  {
    // A single stage: piece 1 waits at the gate with piece 2 queued behind it, so the destructor's
    // drop() waits for piece 1 and skips piece 2.
    PiecePipeline p(8, 2, {[&](PiecePipeline::Piece&) {
                      gate.pass();
                      ++seen;
                    }});
    fill(p, 1);
    fill(p, 2);
    gate.awaitArrival();
    // Started inside the scope because the destructor blocks until the gate opens; joined only
    // after the destructor has returned.
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      gate.open();
    });
  }
  opener.join();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace ovd::util
