// Progress of a file that one writer is still filling, shared with any number
// of readers that follow it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

namespace ovd::content {

struct GrowingFileState {
  std::mutex mutex;              // guards the three fields below
  std::condition_variable cond;  // notified on every change
  uint64_t written = 0;          // bytes written to the file so far
  bool done = false;             // the writer has finished, successfully or not
  std::exception_ptr error;      // the writer's failure, if it failed

  // Adds to `written` and wakes all waiters.
  void signalProgress(uint64_t bytesWritten);
  // Records `failure` when given, sets `done` and wakes all waiters.
  void signalDone(std::exception_ptr failure = nullptr);
};

}  // namespace ovd::content
