#include "crypto/e2ee.h"

#include <gtest/gtest.h>

namespace ovd::crypto::e2ee {
namespace {

TEST(E2EE, RangesAlignToWholeChunks) {
  struct Case {
    uint64_t start;
    std::optional<uint64_t> end;
    uint64_t alignedStart;
    std::optional<uint64_t> alignedEnd;
  } cases[] = {{300000, 310000, 262144, 524287},
               {0, std::nullopt, 0, std::nullopt},
               {262144, 262144, 262144, 524287},
               {262143, 262144, 0, 524287},
               {5, 5, 0, 262143}};
  for (const auto& c : cases) {
    auto r = alignRange(c.start, c.end, 262144);
    EXPECT_EQ(r.start, c.alignedStart) << c.start;
    EXPECT_EQ(r.end, c.alignedEnd) << c.start;
  }
}

TEST(E2EE, NoncesAssociatedDataAndSizes) {
  const std::string base = "ABCDEFGHijkl";
  EXPECT_EQ(chunkNonce(base, 0x01020304), std::string("ABCDEFGH\x01\x02\x03\x04", 12));
  EXPECT_THROW(chunkNonce(base, MAX_CHUNK_INDEX + 1), CryptoError);
  EXPECT_EQ(binaryAAD("a", -1, 2), std::string("a\xff\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x02", 13));

  E2EEManager manager(4);
  EXPECT_EQ(manager.resolveFileSize("stdin.txt", std::nullopt), UNKNOWN_FILE_SIZE);
  EXPECT_EQ(manager.resolveFileSize("stdin.txt", 10), UNKNOWN_FILE_SIZE);  // once unknown, always unknown
  EXPECT_EQ(manager.resolveFileSize("file.txt", 10), 10);
}

TEST(E2EE, TagsAreStoredPerStreamAndOtherStreamsUseTheirOwnKey) {
  E2EEManager manager(4);
  auto main = manager.createEncryptor("f", 8);
  auto member = manager.createEncryptor("f", 8, 0, true, "member-1");
  std::string a = main->encryptChunk("abcd");
  std::string b = member->encryptChunk("abcd");
  EXPECT_EQ(a.size(), 4u);
  EXPECT_NE(a, b) << "same index and nonce, so the keys must differ";
  main->encryptChunk("efgh");
  auto tags = manager.getTags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].asObject().get("chunkIndex").asInt(), 1);
  EXPECT_EQ(manager.getTags("global", 1, 1).size(), 1u);
  EXPECT_EQ(manager.getTags("member-1").size(), 1u);
  // Sealing a chunk again with the same plaintext gives the same ciphertext.
  auto again = manager.createEncryptor("f", 8);
  EXPECT_EQ(again->encryptChunk("abcd"), a);
}

}  // namespace
}  // namespace ovd::crypto::e2ee
