#include "crypto/chunk_sealer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovd::crypto::e2ee {
namespace {

// The content split into pieces of the given sizes (the last size repeats).
std::vector<std::string_view> split(std::string_view content, std::vector<size_t> sizes) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0; !content.empty(); ++i) {
    size_t take = std::min(content.size(), sizes[std::min(i, sizes.size() - 1)]);
    pieces.push_back(content.substr(0, take));
    content.remove_prefix(take);
  }
  return pieces;
}

// Whatever the pieces, the sealed stream is the chunk-by-chunk sealing of
// the whole content, and every chunk's tag is stored under its index.
TEST(ChunkSealer, AnySplitSealsTheSameChunks) {
  const size_t chunk = 16;
  std::string content;
  for (int i = 0; i < 7 * 16 + 5; ++i) content += static_cast<char>('a' + i % 26);
  const std::vector<std::vector<size_t>> splits = {{16}, {1}, {15}, {17}, {5, 40, 3}, {32}, {content.size()}, {16, 0, 16}};
  for (uint64_t startIndex : {0u, 2u}) {
    std::string_view from = std::string_view(content).substr(startIndex * chunk);
    E2EEManager reference(chunk);
    std::string expected;
    {
      auto encryptor = reference.createEncryptor("f", static_cast<int64_t>(content.size()), startIndex);
      for (size_t at = 0; at < from.size(); at += chunk) expected += encryptor->encryptChunk(from.substr(at, chunk));
    }
    for (const auto& sizes : splits) {
      // The same key and nonces as the reference: one manager seals both.
      auto again = reference.createEncryptor("f", static_cast<int64_t>(content.size()), startIndex);
      ChunkSealer sealer(*again, chunk);
      std::string sealed;
      for (auto piece : split(from, sizes)) {
        std::string out(sealer.outputCapacity(piece.size()), '\0');
        const size_t expectedLength = sealer.sealedBy(piece.size());
        const size_t n = sealer.seal(piece, out.data());
        EXPECT_EQ(n, expectedLength);
        EXPECT_EQ(n % chunk, 0u);
        sealed.append(out, 0, n);
      }
      std::string out(sealer.outputCapacity(0), '\0');
      sealed.append(out, 0, sealer.finish(out.data()));
      EXPECT_EQ(sealed, expected) << "split " << sizes[0] << " from chunk " << startIndex;
      EXPECT_EQ(again->chunkIndex(), startIndex + (from.size() + chunk - 1) / chunk);
    }
  }
}

TEST(ChunkSealer, NothingKeptSealsNothingAtTheEnd) {
  E2EEManager manager(8);
  auto encryptor = manager.createEncryptor("f", 16);
  ChunkSealer sealer(*encryptor, 8);
  std::string out(sealer.outputCapacity(16), '\0');
  EXPECT_EQ(sealer.seal(std::string(16, 'x'), out.data()), 16u);
  EXPECT_EQ(sealer.finish(out.data()), 0u);
  EXPECT_EQ(encryptor->chunkIndex(), 2u);
  EXPECT_EQ(manager.getTags().size(), 2u);
}

}  // namespace
}  // namespace ovd::crypto::e2ee
