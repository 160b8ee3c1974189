/*
 * Exercises StdinSourceReader against a pipe fed by a writer thread, which can pause at a chosen
 * offset so each test controls how much input has arrived. The tests cover the cache serving
 * concurrent and later passes until the shutdown event removes it, the background drain after an
 * abandoned first pass, and window replay and its limit. They also cover the hand-off takeover, a
 * zero window, failures reaching every pass, and the window on its own.
 */
#include "content/stdin_source_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "content/content_test_support.h"
#include "content/errors.h"
#include "core/event_service.h"
#include "core/ovd_event.h"

namespace ovd::content {
namespace {

using testing::TempDir;

// A pipe that stands in for standard input, fed by a writer thread.
class InputPipe {
 public:
  InputPipe() {
    // The read end is blocking here; the reader copes either way.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~InputPipe() {
    // The writer is joined first; closeWriteEnd sets the descriptor to -1, so the second close in
    // the destructor is skipped.
    if (writer_.joinable()) writer_.join();
    closeWriteEnd();
    ::close(fds_[0]);
  }
  int readFd() const { return fds_[0]; }

  // Writes `data` in pieces; before the piece at `pauseAt` it waits for resume().
  void feed(std::string data, size_t pauseAt = std::string::npos) {
    writer_ = std::thread([this, data = std::move(data), pauseAt] {
      for (size_t at = 0; at < data.size();) {
        if (at == pauseAt) {
          std::unique_lock lock(mutex_);
          cond_.wait(lock, [&] { return resumed_; });
        }
        // Pieces never cross pauseAt: before it the limit is pauseAt, and after it (or with npos)
        // the end of the data.
        const size_t limit = std::min(data.size(), pauseAt > at ? pauseAt : data.size());
        const size_t n = std::min<size_t>(16384, limit - at);
        ssize_t w = ::write(fds_[1], data.data() + at, n);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      // Closing the write end is what gives the reader its end of input.
      closeWriteEnd();
    });
  }
  void resume() {
    {
      std::lock_guard lock(mutex_);
      resumed_ = true;
    }
    cond_.notify_all();
  }
  void finishWriter() {
    // Waiting here puts all data in the pipe and closes it, so one read can take everything.
    if (writer_.joinable()) writer_.join();
  }

 private:
  void closeWriteEnd() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  int fds_[2];
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool resumed_ = false;
};

class StdinSourceReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::unsetenv("READER_STDIN_HANDOFF_WINDOW_MB");
    core::EventService::resetForTests();
    core::registerOvdEvents();
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("READER_STDIN_HANDOFF_WINDOW_MB");
    core::EventService::resetForTests();
  }
  TempDir tmp;
};

TEST_F(StdinSourceReaderTest, CacheServesASecondRecipientWhileAndAfterTheFirst) {
  const std::string data = testing::randomBytes(3 << 20, 21);
  InputPipe input;
  StdinSourceReader reader({}, true, input.readFd());
  EXPECT_FALSE(reader.supportsRange());
  EXPECT_EQ(reader.directory(), "");
  EXPECT_EQ(reader.size(), std::nullopt);
  try {
    // Offset 5 before any pass must be refused, since the input cannot be skipped.
    reader.iterChunks(1024, 5);
    FAIL();
  } catch (const ContentError& e) {
    EXPECT_STREQ(e.what(), "Stdin does not support Range/offset resume (not seekable)");
  }

  auto first = reader.iterChunks(65536);
  // Opened at offset 0 after the first pass, so it follows the growing cache; consumed stays false
  // while the cache is written.
  auto second = reader.iterChunks(65536, 0);  // follows the cache as it grows
  EXPECT_FALSE(reader.consumed());
  EXPECT_TRUE(reader.canResumeFrom(0));

  const auto cache = reader.cachePath();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->rfind(tmp.path().string() + "/stdin_cache_", 0), 0u) << *cache;
  EXPECT_EQ(cache->substr(cache->size() - 4), ".bin");
  struct stat st {};
  ASSERT_EQ(::stat(cache->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  input.feed(data);
  std::string b;
  std::thread other([&] { b = readAll(*second); });
  std::string a = readAll(*first);
  other.join();
  EXPECT_TRUE(a == data);
  EXPECT_TRUE(b == data);
  EXPECT_EQ(reader.size(), data.size());
  // After the end of input, the cache serves any offset, here from 12345 to the end.
  EXPECT_TRUE(readAll(*reader.iterChunks(1000, 12345)) == data.substr(12345));
  EXPECT_FALSE(reader.consumed());

  // The shutdown event removes the cache; the content cannot be read again.
  core::OvdEvent::applicationShutdown.trigger();
  EXPECT_NE(::access(cache->c_str(), F_OK), 0);
  EXPECT_TRUE(reader.consumed());
  try {
    reader.iterChunks(1000);
    FAIL();
  } catch (const ContentError& e) {
    EXPECT_STREQ(e.what(), "Stdin has already been consumed and caching failed");
  }
}

TEST_F(StdinSourceReaderTest, AbandonedFirstPassKeepsFillingTheCache) {
  const std::string data = testing::randomBytes(2 << 20, 22);
  InputPipe input;
  std::string cache;
  {
    StdinSourceReader reader({}, true, input.readFd());
    // The writer stops at 1 MiB, so the first pass can take only a part of the data before it is
    // dropped.
    input.feed(data, 1 << 20);
    {
      auto first = reader.iterChunks(65536);
      std::string chunk;
      ASSERT_TRUE(first->next(chunk));
    }  // the first recipient goes away after one chunk
    cache = reader.cachePath().value_or("");
    auto second = reader.iterChunks(65536, 0);
    // From here the drain thread, not the dropped pass, keeps taking input into the cache that the
    // second pass follows.
    input.resume();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(readAll(*second) == data);
    // The time bound fails the test if the second pass stalls rather than hangs forever.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(reader.size(), data.size());
  }
  EXPECT_NE(::access(cache.c_str(), F_OK), 0);  // the reader removed its cache
}

TEST_F(StdinSourceReaderTest, WindowReplaysWithoutTheCache) {
  // 10 MiB fits the default 32 MiB window. Of 40 MiB only the last 32 MiB stay, so the window
  // starts at 8 MiB.
  for (const size_t mib : {size_t{10}, size_t{40}}) {
    const std::string data = testing::randomBytes(mib << 20, 23);
    InputPipe input;
    StdinSourceReader reader({}, false, input.readFd());
    input.feed(data);
    EXPECT_TRUE(readAll(*reader.iterChunks(262144)) == data);
    input.finishWriter();
    EXPECT_FALSE(reader.cachePath().has_value());
    EXPECT_TRUE(reader.consumed());
    EXPECT_EQ(reader.size(), data.size());
    if (mib == 10) {
      EXPECT_TRUE(reader.canResumeFrom(0));
      EXPECT_TRUE(readAll(*reader.iterChunks(100000, 0)) == data);  // replayed from memory
    } else {
      EXPECT_FALSE(reader.canResumeFrom(0));
      EXPECT_TRUE(reader.canResumeFrom(8 << 20));
      try {
        reader.iterChunks(100000, 0);
        FAIL();
      } catch (const ContentError& e) {
        // Offset 0 has left the window and there is no cache, so no source can serve it.
        EXPECT_STREQ(e.what(), "Stdin has already been consumed and caching failed");
      }
    }
  }
}

TEST_F(StdinSourceReaderTest, HandoffTakesTheStreamOverWithoutLossOrRepeat) {
  const std::string data = testing::randomBytes(1 << 20, 24);
  const size_t half = 512 << 10;
  InputPipe input;
  StdinSourceReader reader({}, false, input.readFd());
  input.feed(data, half);
  auto first = reader.iterChunks(65536);
  std::string got, chunk;
  while (got.size() < half && first->next(chunk)) got += chunk;
  ASSERT_EQ(got.size(), half);

  ASSERT_TRUE(reader.canResumeFrom(100000));
  auto handoff = reader.iterChunks(65536, 100000);
  // The hand-off issued a newer owner id, so the first pass's next read is refused.
  EXPECT_THROW(first->next(chunk), StdinHandoffTakenOver);
  input.resume();
  // Bytes 100000..524287 are replayed from the window; the rest is read from the pipe by the
  // hand-off pass itself.
  EXPECT_TRUE(readAll(*handoff) == data.substr(100000));
}

TEST_F(StdinSourceReaderTest, ZeroWindowAllowsOnlyTheCurrentOffset) {
  ::setenv("READER_STDIN_HANDOFF_WINDOW_MB", "0", 1);
  InputPipe input;
  StdinSourceReader reader({}, false, input.readFd());
  input.feed("hello world");
  input.finishWriter();
  auto first = reader.iterChunks(1024);
  std::string chunk;
  // One 1024-byte read takes all 11 bytes, because the writer has finished.
  ASSERT_TRUE(first->next(chunk));
  EXPECT_EQ(chunk, "hello world");
  EXPECT_FALSE(reader.canResumeFrom(0));
  EXPECT_FALSE(reader.canResumeFrom(5));
  EXPECT_TRUE(reader.canResumeFrom(11));
  // Offset 11 is the end, and the only covered offset. The hand-off pass reads itself, gets 0
  // bytes, and marks the end, which makes the size known.
  EXPECT_EQ(readAll(*reader.iterChunks(1024, 11)), "");
  EXPECT_EQ(reader.size(), 11u);
}

TEST_F(StdinSourceReaderTest, StreamFailureReachesEveryPass) {
  const int closedFd = 987;  // a descriptor number nothing in this process has open
  ASSERT_EQ(::fcntl(closedFd, F_GETFD), -1);
  StdinSourceReader reader({}, false, closedFd);
  // poll reports POLLNVAL on the closed descriptor; the error is stored.
  EXPECT_THROW(readAll(*reader.iterChunks(1024)), FileSystemError);
  // The window (start 0, end 0) covers offset 0, so a hand-off pass is made, and it rethrows the
  // stored error.
  EXPECT_THROW(readAll(*reader.iterChunks(1024, 0)),
               FileSystemError);  // a hand-off pass sees the same failure
}

TEST(StdinHandoffWindowTest, KeepsTheNewestBytes) {
  StdinHandoffWindow window(10);
  std::string all;
  // With capacity 10, the ends run 4, 8, 12, 12, 25, 26 and the starts 0, 0, 2, 2, 15, 16. The
  // empty piece changes nothing.
  for (const char* piece : {"abcd", "efgh", "ijkl", "", "0123456789XYZ", "q"}) {
    window.append(piece);
    all += piece;
    const uint64_t end = all.size();
    EXPECT_EQ(window.endOffset(), end);
    EXPECT_EQ(window.startOffset(), end > 10 ? end - 10 : 0);
    EXPECT_EQ(window.read(window.startOffset(), 100), all.substr(window.startOffset())) << piece;
  }
  EXPECT_EQ(window.read(window.endOffset(), 5), "");
  EXPECT_EQ(window.read(window.startOffset() + 2, 3), all.substr(window.startOffset() + 2, 3));
  try {
    window.read(1, 5);
    FAIL();
  } catch (const ContentError& e) {
    // After 26 bytes the window holds [16, 26], so offset 1 lies outside it.
    EXPECT_STREQ(e.what(), "Requested resume offset 1 is outside stdin handoff window [16, 26]");
  }
  // A negative capacity counts as 0: appending 3 bytes moves both offsets to 3 and keeps nothing.
  StdinHandoffWindow none(-5);
  none.append("abc");
  EXPECT_EQ(none.maxBytes(), 0u);
  EXPECT_EQ(none.startOffset(), 3u);
  EXPECT_EQ(none.endOffset(), 3u);
}

}  // namespace
}  // namespace ovd::content
