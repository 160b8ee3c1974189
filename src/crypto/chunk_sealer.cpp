/*
 * Splits a plaintext stream into fixed-size chunks for the encryptor, sealing whole chunks
 * straight from each piece and holding only the remainder in carry_. Chunks are sealed in stream
 * order, so the encryptor's chunk index advances once per chunk.
 */
#include "crypto/chunk_sealer.h"

#include <algorithm>

namespace ovd::crypto::e2ee {

ChunkSealer::ChunkSealer(StreamEncryptor& encryptor, size_t chunkSize)
    : encryptor_(encryptor), chunkSize_(chunkSize) {
  if (chunkSize == 0) throw CryptoError("Chunk size must be positive");
  // Reserved once, since carry_ never holds more than one chunk.
  carry_.reserve(chunkSize);
}

size_t ChunkSealer::seal(std::string_view piece, char* out) {
  size_t written = 0;
  // Kept bytes are completed first, so the chunk they begin is sealed before any chunk of the new
  // piece. With chunk 16, 10 bytes kept and a 30-byte piece: 6 bytes complete the kept chunk, one
  // more chunk of 16 follows, 8 bytes are kept and 32 is returned.
  if (!carry_.empty()) {
    const size_t take = std::min(chunkSize_ - carry_.size(), piece.size());
    carry_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    // The piece was too short to complete the chunk; all of it went into carry_ and nothing was
    // sealed.
    if (carry_.size() < chunkSize_) return 0;
    encryptor_.encryptChunkInto(carry_, out);
    carry_.clear();
    written = chunkSize_;
  }
  while (piece.size() >= chunkSize_) {
    encryptor_.encryptChunkInto(piece.substr(0, chunkSize_), out + written);
    piece.remove_prefix(chunkSize_);
    written += chunkSize_;
  }
  // Each sealed chunk fills as many output bytes as its plaintext, which is why written grows by
  // chunkSize_.
  carry_.assign(piece);
  return written;
}

size_t ChunkSealer::finish(char* out) {
  const size_t length = carry_.size();
  // The short last chunk is sealed once, and carry_ is cleared so a second finish() returns 0.
  if (length > 0) encryptor_.encryptChunkInto(carry_, out);
  carry_.clear();
  return length;
}

}  // namespace ovd::crypto::e2ee
