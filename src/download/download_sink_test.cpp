#include "download/download_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "crypto/signing.h"
#include "download/downloader.h"

namespace ovd::download {
namespace {

namespace fs = std::filesystem;
namespace e2ee = crypto::e2ee;

constexpr size_t CHUNK = 1000;

e2ee::E2EEContext context(size_t size) {
  e2ee::E2EEContext c;
  c.contentKey = std::string(32, '\x5a');
  c.nonceBase = std::string(12, '\x33');
  c.fileName = "data.bin";
  c.fileSize = static_cast<int64_t>(size);
  c.chunkSize = CHUNK;
  return c;
}

// The content sealed chunk by chunk as a sender does (the format itself is
// checked against Python in the crypto tests), with its tags.
struct Sealed {
  std::string plain, cipher;
  std::vector<std::string> tags;  // raw
};

Sealed seal(size_t size) {
  Sealed s;
  for (size_t i = 0; i < size; ++i) s.plain.push_back(static_cast<char>(i * 131 + i / 7));
  auto c = context(size);
  crypto::AESGCMCipher cipher(c.contentKey);
  for (uint64_t i = 0; i * CHUNK < size; ++i) {
    std::string sealed = cipher.encrypt(e2ee::chunkNonce(c.nonceBase, i), s.plain.substr(i * CHUNK, CHUNK),
                                        e2ee::binaryAAD(c.fileName, c.fileSize, i));
    s.cipher += sealed.substr(0, sealed.size() - 16);
    s.tags.push_back(sealed.substr(sealed.size() - 16));
  }
  return s;
}

// Tag records [start, start + count) of those available, counting calls.
e2ee::TagFetcher fetcherFor(const std::vector<std::string>& tags, std::atomic<int>* calls, size_t perCall = 100) {
  return [&tags, calls, perCall](uint64_t start, uint64_t count) {
    ++*calls;
    core::Array out;
    for (uint64_t i = start; i < tags.size() && i < start + std::min<uint64_t>(count, perCall); ++i)
      out.push_back(core::Object{{"chunkIndex", static_cast<int64_t>(i)}, {"tag", crypto::base64Encode(tags[i])}});
    return out;
  };
}

class DownloadSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ovd-sink-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "out.bin"; }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string blake2b(std::string_view data) {
    content::Blake2bHasher h;
    h.update(data);
    return h.hexDigest();
  }
  fs::path dir_;
};

// Whatever the sizes the body arrives in, the plaintext written and the
// checksum of the raw bytes are the same, encrypted or not, from the start
// or resumed inside a chunk.
TEST_F(DownloadSinkTest, BodySplitAtAnyBoundaryGivesTheSameOutputAndChecksum) {
  const Sealed s = seal(4500);
  const size_t splits[] = {1, 7, 999, 1000, 1001, 4096, 4500};
  for (bool encrypted : {false, true}) {
    for (int64_t resume : {0, 1234}) {
      for (size_t split : splits) {
        SCOPED_TRACE(::testing::Message() << "encrypted " << encrypted << " resume " << resume << " split " << split);
        const int64_t start = encrypted ? resume - resume % static_cast<int64_t>(CHUNK) : resume;
        const std::string raw = (encrypted ? s.cipher : s.plain).substr(static_cast<size_t>(start));
        DownloadOutput output;
        output.openFile(file(), false, false, false);
        content::TransferChecksumStore store;
        auto checksum = store.begin("http", encrypted);
        std::atomic<int> calls{0};
        {
          DownloadSink sink(output, encrypted ? 2 * CHUNK : 600, 3);
          sink.startChecksum(checksum.get());
          if (encrypted)
            sink.setDecryptor(std::make_unique<e2ee::HTTPStreamDecryptor>(
                context(4500), static_cast<uint64_t>(resume), fetcherFor(s.tags, &calls)), CHUNK);
          sink.limitTo(start, 4500);
          int reports = 0;
          sink.onWrite = [&] { ++reports; };
          for (size_t i = 0; i < raw.size(); i += split) sink.feed(std::string_view(raw).substr(i, split));
          sink.finish();
          EXPECT_EQ(sink.written(), 4500 - resume);
          EXPECT_GT(reports, 0);
        }
        output.close();
        EXPECT_EQ(contents(), s.plain.substr(static_cast<size_t>(resume)));
        EXPECT_EQ(checksum->commit().checksum, blake2b(raw));
      }
    }
  }
}

// A chunk whose tag does not match fails the download with nothing of it
// (or after it) written; a failing write reaches the feeding thread too.
TEST_F(DownloadSinkTest, StageFailuresReachTheCallerAndOnlyAuthenticatedPlaintextIsWritten) {
  Sealed s = seal(4500);
  s.cipher[3500] ^= 1;  // chunk 3, the second of its piece
  DownloadOutput output;
  output.openFile(file(), false, false, false);
  std::atomic<int> calls{0};
  DownloadSink sink(output, 2 * CHUNK, 3);
  sink.setDecryptor(std::make_unique<e2ee::HTTPStreamDecryptor>(context(4500), 0, fetcherFor(s.tags, &calls)), CHUNK);
  EXPECT_THROW(
      {
        sink.feed(s.cipher);
        sink.finish();
      },
      crypto::AuthenticationError);
  sink.abandon();
  EXPECT_EQ(sink.written(), 3000);
  output.close();
  EXPECT_EQ(contents(), s.plain.substr(0, 3000));

  DownloadOutput full;
  full.openFile("/dev/full", true, false, false);
  DownloadSink failing(full, 600, 2);
  EXPECT_THROW(
      {
        failing.feed(s.plain);
        failing.finish();
      },
      std::system_error);
}

// Before a retry: an encrypted stream keeps its whole chunks and drops the
// incomplete one, which the next request fetches again; bytes beyond the
// announced end are refused, what fits being written.
TEST_F(DownloadSinkTest, RetryKeepsWholeChunksAndExcessIsRefused) {
  const Sealed s = seal(4500);
  DownloadOutput output;
  output.openFile(file(), false, false, false);
  std::atomic<int> calls{0};
  DownloadSink sink(output, 2 * CHUNK, 3);
  sink.setDecryptor(std::make_unique<e2ee::HTTPStreamDecryptor>(context(4500), 0, fetcherFor(s.tags, &calls)), CHUNK);
  sink.limitTo(0, 4500);
  sink.feed(std::string_view(s.cipher).substr(0, 3600));  // a whole piece, a chunk and a part
  sink.discard();
  EXPECT_EQ(sink.written(), 3000);
  sink.setDecryptor(std::make_unique<e2ee::HTTPStreamDecryptor>(context(4500), 3000, fetcherFor(s.tags, &calls)), CHUNK);
  sink.limitTo(3000, 4500);
  sink.feed(std::string_view(s.cipher).substr(3000));
  sink.finish();
  EXPECT_EQ(sink.written(), 4500);
  EXPECT_EQ(contents(), s.plain);

  DownloadOutput again;
  again.openFile(file(), false, false, false);
  DownloadSink plain(again, 600, 3);
  plain.limitTo(0, 3000);
  EXPECT_THROW(plain.feed(s.plain), DownloadError);
  EXPECT_EQ(plain.written(), 3000);
  again.close();
  EXPECT_EQ(contents(), s.plain.substr(0, 3000));
}

// Tags come ahead of need: after the decryptor's first fetch, the next
// batch is fetched beside the chunks being opened, and a failed fetch ahead
// only leaves the decryptor to fetch for itself.
TEST(TagPrefetcher, FetchesTheNextBatchBeforeItIsNeeded) {
  const Sealed s = seal(50 * CHUNK);
  for (bool aheadFails : {false, true}) {
    SCOPED_TRACE(aheadFails);
    std::atomic<int> ownCalls{0}, aheadCalls{0};
    auto own = fetcherFor(s.tags, &ownCalls, 5);  // the sender had sealed 5 chunks
    auto aheadAll = fetcherFor(s.tags, &aheadCalls);
    TagPrefetcher prefetcher(
        [&](uint64_t start, uint64_t count) {
          if (aheadFails) {
            ++aheadCalls;
            throw crypto::CryptoError("Failed to fetch E2EE tags: HTTP 500");
          }
          return aheadAll(start, count);
        },
        8);
    e2ee::HTTPStreamDecryptor decryptor(context(50 * CHUNK), 0, own);
    std::string cipher = s.cipher, got;
    for (size_t i = 0; i < 50; ++i) {
      prefetcher.prepare(decryptor);
      got += decryptor.openChunk(cipher.data() + i * CHUNK, CHUNK);
    }
    EXPECT_EQ(got, s.plain);
    EXPECT_GE(aheadCalls, 1);
    if (!aheadFails) EXPECT_EQ(ownCalls, 1) << "only the first chunk waited for a fetch";
    else EXPECT_EQ(ownCalls, 10);
  }
}

}  // namespace
}  // namespace ovd::download
