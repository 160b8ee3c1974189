/*
 * Checks the checksum pipeline against a direct BLAKE2b digest of the same bytes, and checks that
 * at most the configured number of buffers is handed out. It also covers how a worker failure
 * reaches the sender, and destruction without finish().
 */
#include "content/checksum_pipeline.h"

#include <gtest/gtest.h>

#include <set>

#include "content/errors.h"

namespace ovd::content {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // A deterministic byte pattern with period 251, so repeats do not line up with the slice
  // boundaries.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

std::string directDigest(std::string_view data) {
  Blake2bHasher h;
  h.update(data);
  return h.hexDigest();
}

TEST(ChecksumPipeline, HashesSubmittedSlicesInOrderWithBoundedBuffers) {
  const std::string data = pattern(1 << 20);
  TransferChecksumStore store;
  auto session = store.begin("http");
  std::set<const std::string*> seen;
  {
    ChecksumPipeline pipeline(*session, 3);
    // Uneven slices, each written after some leading bytes that are not part
    // of the content (as when a chunk is cut to a range).
    size_t position = 0, step = 1;
    while (position < data.size()) {
      // Slices grow by 997 bytes each round (997, 1994, 2991...), and the last one is cut to what
      // remains of the 1 MiB.
      size_t n = std::min(data.size() - position, step * 997);
      std::string& buffer = pipeline.buffer();
      EXPECT_EQ(&buffer, &pipeline.buffer()) << "same buffer until submitted";
      seen.insert(&buffer);
      // The two leading "xx" bytes are skipped by submitting from offset 2, so only the content
      // itself is hashed.
      buffer = "xx" + data.substr(position, n);
      pipeline.submit(2, n);
      position += n;
      ++step;
    }
    pipeline.finish();
  }
  // At most three distinct buffer addresses shows that buffers were reused rather than allocated
  // per slice.
  EXPECT_LE(seen.size(), 3u);
  EXPECT_EQ(session->size(), data.size());
  EXPECT_EQ(session->commit().checksum, directDigest(data));
}

TEST(ChecksumPipeline, WorkerFailureReachesTheSender) {
  TransferChecksumStore store;
  auto session = store.begin("http");
  session->abort();  // every update now throws
  ChecksumPipeline pipeline(*session, 2);
  pipeline.buffer() = "abc";
  pipeline.submit(0, 3);
  // With two buffers and every update failing, a later buffer() call or finish() must rethrow the
  // worker's ContentError.
  EXPECT_THROW(
      {
        for (int i = 0; i < 3; ++i) {
          pipeline.buffer() = "abc";
          pipeline.submit(0, 3);
        }
        pipeline.finish();
      },
      ContentError);
}

TEST(ChecksumPipeline, AbandonedPipelineStopsWithoutFinish) {
  TransferChecksumStore store;
  auto session = store.begin("http");
  {
    ChecksumPipeline pipeline(*session, 2);
    pipeline.buffer() = pattern(4096);
    pipeline.submit(0, 4096);
    EXPECT_THROW(pipeline.submit(0, 1), std::logic_error) << "submit needs a buffer";
  }
  // The destructor may stop the worker before or after it hashes the one chunk, so only an upper
  // bound holds.
  EXPECT_LE(session->size(), 4096u);
}

}  // namespace
}  // namespace ovd::content
