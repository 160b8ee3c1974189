// Hashing beside the sending thread.
//
// A sender fills a buffer, hands it to the pipeline, writes it to the wire
// and takes the next free buffer; a worker thread hashes the handed-over
// buffers in order, reading a buffer while the sender still writes it out.
// The hash pass then overlaps the socket writes instead of adding to them. At most `depth` buffers exist, so
// memory stays flat, and a hasher that falls behind makes `buffer()` wait (back-pressure).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "content/transfer_checksum.h"

namespace ovd::content {

class ChecksumPipeline {
 public:
  // Hashes into `session`, which must outlive the pipeline; nothing else may
  // update the session until finish() returned. `depth` is at least 2.
  explicit ChecksumPipeline(TransferChecksumSession& session, size_t depth = 4);
  // Stops the worker; chunks not hashed yet are dropped (an abandoned transfer).
  ~ChecksumPipeline();
  ChecksumPipeline(const ChecksumPipeline&) = delete;
  ChecksumPipeline& operator=(const ChecksumPipeline&) = delete;

  // A free buffer to fill next (its old content is undefined); waits while
  // every buffer is still queued for hashing. The same buffer is returned
  // until submit() is called. Rethrows a failure of the worker.
  std::string& buffer();
  // Queues bytes [offset, offset + length) of the buffer last returned by
  // buffer() for hashing, in submission order. The caller may go on reading
  // that buffer (to send it) until its next call to buffer(), but must not
  // change it.
  void submit(size_t offset, size_t length);
  // Waits until every submitted byte is hashed and stops the worker.
  // Rethrows a failure of the worker. Call at most once.
  void finish();

 private:
  struct Job {
    size_t index;
    size_t offset;
    size_t length;
  };
  void run();
  void stop();

  TransferChecksumSession& session_;
  std::vector<std::string> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queued_;
  std::deque<size_t> free_;
  std::optional<size_t> current_;
  bool stopping_ = false;
  bool finishing_ = false;
  std::exception_ptr error_;
  std::thread worker_;
};

}  // namespace ovd::content
