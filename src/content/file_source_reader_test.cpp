/*
 * Exercises FileSourceReader against real files in a temporary directory. It covers ranged reads
 * from several offsets and chunk sizes, failures when the file shrinks or grows after its size was
 * announced, file spans mixed with ordinary reads, metadata hashing and integrity checks, and
 * follow mode against a writer thread that signals a shared GrowingFileState. Each test builds its
 * readers on the default local file system, and the fixture writes a fresh random file before
 * every test.
 */
#include "content/file_source_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "content/content_test_support.h"
#include "content/errors.h"
#include "content/local_file_system.h"

namespace ovd::content {
namespace {

using testing::TempDir;
using testing::writeFile;

class FileSourceReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(path, content); }
  TempDir dir;
  const std::string path = dir / "fixture.bin";
  // 3 * 4096 + 17 = 12305 bytes, so 4096-byte chunks end with a short 17-byte chunk, and none of
  // the chunk sizes used below divides the file evenly.
  const std::string content = testing::randomBytes(3 * 4096 + 17, 11);
};

TEST_F(FileSourceReaderTest, ReadsFromAnyOffset) {
  FileSourceReader reader(path);
  EXPECT_EQ(reader.contentName(), "fixture.bin");
  EXPECT_EQ(reader.contentType(), "application/octet-stream");
  EXPECT_EQ(reader.size(), content.size());
  EXPECT_EQ(reader.directory(), dir.path().string());
  EXPECT_TRUE(reader.supportsRange());
  EXPECT_TRUE(reader.canResumeFrom(5));
  EXPECT_FALSE(reader.canResumeFrom(-1));
  EXPECT_FALSE(reader.consumed());

  const uint64_t size = content.size();
  // The starts include the last byte and the end itself. A start equal to the size yields an empty
  // stream, while size + 1 throws below.
  for (uint64_t start : {uint64_t{0}, size / 2, size - 1, size}) {
    for (size_t chunkSize : {size_t{1000}, size_t{4096}, size_t{1} << 20}) {
      auto stream = reader.iterChunks(chunkSize, start);
      std::string got, chunk;
      // Every chunk must be non-empty and no larger than requested, so a stream signals its end
      // only by next() returning false.
      while (stream->next(chunk)) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(chunk.size(), chunkSize);
        got += chunk;
      }
      EXPECT_TRUE(got == content.substr(start)) << "start " << start << " chunk " << chunkSize;
    }
  }
  EXPECT_THROW(reader.iterChunks(4096, size + 1), InvalidArgumentError);
  EXPECT_THROW(reader.getManifestEntry("x"), UnsupportedOperationError);
  try {
    reader.iterFileChunks("x", 1, 0, 0);
    FAIL();
  } catch (const UnsupportedOperationError& e) {
    EXPECT_STREQ(e.what(), "FileSourceReader does not support file access");
  }
}

TEST_F(FileSourceReaderTest, ShrinkingOrGrowingFileFailsLoudly) {
  FileSourceReader reader(path);
  {
    auto stream = reader.iterChunks(4096);
    std::string chunk;
    ASSERT_TRUE(stream->next(chunk));
    // The file is truncated to 5000 bytes after the first 4096 were delivered, and the stream's
    // own handle sees the new length.
    ASSERT_EQ(::truncate(path.c_str(), 5000), 0);  // shrinks while it is being read
    ASSERT_TRUE(stream->next(chunk));              // bytes 4096..4999 are still there
    // 904 = 5000 - 4096, the rest of the shortened file, which is delivered before the shortfall
    // is noticed.
    EXPECT_EQ(chunk.size(), 904u);
    try {
      stream->next(chunk);
      FAIL() << "a short file must not end the stream quietly";
    } catch (const ContentChangedError& e) {
      EXPECT_EQ(std::string(e.what()), "File changed while being read: " + path + " ended after 5000 of " +
                                           std::to_string(content.size()) + " bytes");
    }
  }
  // Shrunk before the pass began: a start beyond the new end fails the same way.
  EXPECT_THROW(readAll(*reader.iterChunks(4096, 8000)), ContentChangedError);

  // The reader still holds the announced 12305 bytes, while the file now has 4 more.
  writeFile(path, content + "more");  // grown after the size was announced
  auto grown = reader.iterChunks(100000);
  std::string chunk;
  // A 100000-byte chunk could hold the whole grown file, yet the first chunk stops at the
  // announced size.
  ASSERT_TRUE(grown->next(chunk));
  EXPECT_TRUE(chunk == content);  // exactly the announced bytes...
  try {
    grown->next(chunk);  // ...and then the failure instead of a quiet end
    FAIL();
  } catch (const ContentChangedError& e) {
    EXPECT_NE(std::string(e.what()).find("has grown beyond"), std::string::npos) << e.what();
  }
}

TEST_F(FileSourceReaderTest, FileSpansMixWithReadsAndTheEndIsStillChecked) {
  FileSourceReader reader(path);
  const uint64_t size = content.size();
  // Starting at 100, the span covers offsets 100 through 12304, a length of 12205.
  auto stream = reader.iterChunks(4096, 100);
  auto span = stream->fileSpan();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->offset, 100u);
  EXPECT_EQ(span->length, size - 100);
  // The span's descriptor is read with pread at an explicit offset, which leaves the stream's
  // position untouched as the nativeHandle contract asks.
  std::string viaDescriptor(span->length, '\0');
  ASSERT_EQ(::pread(span->fd, viaDescriptor.data(), viaDescriptor.size(), 100),
            static_cast<ssize_t>(span->length));
  EXPECT_TRUE(viaDescriptor == content.substr(100));
  // Bytes taken through a span are skipped by the reads that follow.
  stream->consume(1000);
  std::string chunk;
  // After consume(1000) the next read starts at 1100, and the fresh span begins where that
  // 4096-byte chunk ended, at 5196.
  ASSERT_TRUE(stream->next(chunk));
  EXPECT_TRUE(chunk == content.substr(1100, 4096));
  span = stream->fileSpan();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->offset, 1100u + 4096);
  // Consuming more than the span offers (7109 + 1, since 12305 - 5196 = 7109) is a logic error
  // rather than a short read.
  EXPECT_THROW(stream->consume(span->length + 1), std::logic_error);
  stream->consume(span->length);
  // Everything up to the announced size has been consumed and the file is unchanged, so the stream
  // ends normally.
  EXPECT_FALSE(stream->next(chunk));

  // The checks at the end: a file that grew or shrank under the spans fails.
  writeFile(path, content + "more");
  auto grown = reader.iterChunks(4096);
  // The span length is the announced 12305, so consuming all of it reaches the point where the
  // extra 4 bytes are detected.
  grown->consume(grown->fileSpan()->length);
  EXPECT_THROW(grown->next(chunk), ContentChangedError);
  auto shrunk = reader.iterChunks(4096);
  ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
  ASSERT_EQ(shrunk->fileSpan()->length, size);  // the announced size, as before the change
  shrunk->consume(5000);                        // a send stopped where the file ended
  try {
    shrunk->next(chunk);
    FAIL() << "a short file must not end the stream quietly";
  } catch (const ContentChangedError& e) {
    EXPECT_NE(std::string(e.what()).find("ended after 5000 of"), std::string::npos) << e.what();
  }

  // A file still being written has no span to hand out.
  auto state = std::make_shared<GrowingFileState>();
  // The state is never signalled, so the file counts as still being written and no span is
  // offered, even though its bytes are on disk.
  FileSourceReader following(path, std::string("c"), nullptr, true, state);
  EXPECT_FALSE(following.iterChunks(4096)->fileSpan());
}

TEST_F(FileSourceReaderTest, NotAFile) {
  // A missing path and a directory both fail construction with the same message, because only a
  // regular file is accepted.
  for (const std::string& bad : {dir / "missing.bin", dir.path().string()}) {
    try {
      FileSourceReader reader(bad);
      FAIL();
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), "Not a file: " + bad);
    }
  }
}

TEST_F(FileSourceReaderTest, MetadataHashMatchesAnIndependentComputation) {
  FileSourceReader reader(path, std::string("offered.bin"));
  EXPECT_EQ(reader.contentName(), "offered.bin");
  // Both timestamps are set to a fixed value with a nanosecond part, so the hash comparison
  // depends on sub-second precision.
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // The Python script rebuilds the same layout: the base name bytes, '<Q' for the 8-byte unsigned
  // size and '<q' for the signed nanosecond mtime.
  auto expected =
      testing::runProcess({"/usr/bin/python3", "-c",
                           "import hashlib,os,struct,sys; p=sys.argv[1]; st=os.stat(p); "
                           "print(hashlib.sha256(os.path.basename(p).encode()+struct.pack('<Q',st.st_size)"
                           "+struct.pack('<q',int(st.st_mtime*1000000000))).hexdigest())",
                           path});
  ASSERT_EQ(expected.exitCode, 0);
  const auto hash = reader.getMetadataHash();
  ASSERT_TRUE(hash.has_value());
  // print() appends a newline, hence the added \n.
  EXPECT_EQ(*hash + "\n", expected.out);
  EXPECT_EQ(reader.getMetadataHash(), hash);  // stable for an untouched file

  const Stat st = LocalFileSystem(dir.path().string()).stat(path);
  EXPECT_TRUE(reader.validateIntegrity(st.size, st.mtime, std::nullopt, true));
  // With a stored hash the size and mtime arguments are ignored, so 0 and an absent mtime still
  // pass because the hash matches.
  EXPECT_TRUE(reader.validateIntegrity(0, std::nullopt, hash, true));  // the hash decides when given

  const struct timespec later[2] = {{1700000001, 0}, {1700000001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_NE(reader.getMetadataHash(), hash);
  // The mtime moved forward by one second while the size stayed the same, so the size-and-mtime
  // check fails. With raiseOnError false it returns false instead of throwing.
  EXPECT_FALSE(reader.validateIntegrity(st.size, st.mtime, std::nullopt, false));
  struct Case {
    uint64_t size;
    std::optional<std::string> hash;
    std::string message;
  } cases[] = {
      {st.size, std::nullopt, "File modified: " + path},
      {st.size + 1, std::nullopt, "File size changed: " + path},
      {st.size, hash, "File modified: " + path},
  };
  // The cases follow the checking order: the same size with a new mtime gives "File modified", a
  // changed size is reported before the mtime is looked at, and a stored hash overrides both.
  for (const auto& c : cases) {
    try {
      reader.validateIntegrity(c.size, st.mtime, c.hash, true);
      ADD_FAILURE() << c.message;
    } catch (const ContentError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  ::unlink(path.c_str());
  // Once the path is gone the hash is absent, and the integrity check throws for the missing file
  // before comparing anything else.
  EXPECT_EQ(reader.getMetadataHash(), std::nullopt);
  EXPECT_THROW(reader.validateIntegrity(st.size, st.mtime, std::nullopt, true), ContentError);
}

TEST_F(FileSourceReaderTest, FollowModeReadsWhileTheWriterWrites) {
  const std::string cache = dir / "growing.bin";
  // The cache starts empty, so the readers can learn what is there only from the shared state.
  writeFile(cache, "");
  auto state = std::make_shared<GrowingFileState>();
  const std::string data = testing::randomBytes(300000, 5);
  // The writer appends 10 blocks of 30000 bytes and flushes each one before signalProgress
  // announces it, so the announced bytes are already in the file when a follower reads them.
  std::thread writer([&] {
    std::FILE* f = std::fopen(cache.c_str(), "ab");
    for (size_t at = 0; at < data.size(); at += 30000) {
      std::fwrite(data.data() + at, 1, 30000, f);
      std::fflush(f);
      state->signalProgress(30000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fclose(f);
    // signalDone comes after fclose. A follower then stops once it has also read everything
    // written.
    state->signalDone();
  });
  FileSourceReader fromStart(cache, std::string("c"), nullptr, true, state);
  // Two readers share one state, and each pass opens its own handle.
  FileSourceReader fromMiddle(cache, std::string("c"), nullptr, true, state);
  std::string a, b;
  // A start of 250000 has to wait for the writer: the 9th block, which ends at 270000, is the
  // first to cover that offset.
  std::thread other([&] { b = readAll(*fromMiddle.iterChunks(7000, 250000)); });
  a = readAll(*fromStart.iterChunks(7000));
  other.join();
  writer.join();
  EXPECT_TRUE(a == data);
  EXPECT_TRUE(b == data.substr(250000));
}

TEST_F(FileSourceReaderTest, FollowModeFailsOnWriterErrorOrStall) {
  const std::string cache = dir / "stalled.bin";
  writeFile(cache, "abc");
  // A 50 ms single wait and a 300 ms total keep the stall tests short; the 300 ms shows up as 0.3s
  // in the messages.
  const FollowTimeouts quick{std::chrono::milliseconds(50), std::chrono::milliseconds(300)};
  {
    auto state = std::make_shared<GrowingFileState>();
    // A progress of 3 matches the 3 bytes of "abc", but the writer is never marked done.
    state->signalProgress(3);
    FileSourceReader reader(cache, std::string("c"), nullptr, true, state, quick);
    auto stream = reader.iterChunks(10);
    std::string chunk;
    // A 10-byte chunk returns all 3 available bytes at once.
    ASSERT_TRUE(stream->next(chunk));
    const auto began = std::chrono::steady_clock::now();
    try {
      stream->next(chunk);  // the writer never finishes
      FAIL();
    } catch (const FollowTimeoutError& e) {
      EXPECT_STREQ(e.what(), "Follow mode timeout: no new data for 0.3s, read 3 bytes, written 3 bytes");
    }
    // The failure comes only after the whole total timeout, not after the first 50 ms wait.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    try {
      // Offset 100 lies beyond the 3 written bytes, which produces the second message naming the
      // requested offset.
      readAll(*reader.iterChunks(10, 100));
      FAIL();
    } catch (const FollowTimeoutError& e) {
      EXPECT_STREQ(e.what(), "Follow mode timeout: waited 0.3s for offset 100, only 3 bytes available");
    }
  }
  auto failed = std::make_shared<GrowingFileState>();
  failed->signalProgress(3);
  // The writer ends with an error after 3 bytes, and the reader wraps its message with the "Cache
  // writing failed:" prefix.
  failed->signalDone(std::make_exception_ptr(ContentError("No space left on device")));
  FileSourceReader reader(cache, std::string("c"), nullptr, true, failed, quick);
  try {
    readAll(*reader.iterChunks(10));
    FAIL();
  } catch (const ContentError& e) {
    EXPECT_STREQ(e.what(), "Cache writing failed: No space left on device");
  }
}

}  // namespace
}  // namespace ovd::content
