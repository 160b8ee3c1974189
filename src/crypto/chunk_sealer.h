// Turns a stream of plaintext pieces of any size into the sealed chunks of
// one encrypted transfer, without intermediate copies: whole chunks are
// sealed straight from the caller's piece into the caller's output buffer,
// and only a partial chunk at the end of a piece is kept until the next
// piece completes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/e2ee.h"

namespace ovd::crypto::e2ee {

class ChunkSealer {
 public:
  // Seals through `encryptor` (which must outlive the sealer) in chunks of
  // `chunkSize` bytes (> 0).
  ChunkSealer(StreamEncryptor& encryptor, size_t chunkSize);

  // Room an output buffer needs for one call of seal() with a piece of at
  // most `pieceSize` bytes, and for finish().
  size_t outputCapacity(size_t pieceSize) const { return pieceSize + chunkSize_; }
  // Bytes the next seal() of `pieceSize` bytes will seal (a multiple of the
  // chunk size), so that a caller can run its checks before sealing anything.
  size_t sealedBy(size_t pieceSize) const { return (carry_.size() + pieceSize) / chunkSize_ * chunkSize_; }
  // Plaintext bytes kept for the next piece (what finish() would seal).
  size_t kept() const { return carry_.size(); }
  // Appends `piece` to the stream; every chunk it completes is sealed into
  // `out` (which has outputCapacity(piece.size()) bytes). Returns the bytes
  // written to `out`; a trailing partial chunk is kept.
  size_t seal(std::string_view piece, char* out);
  // Seals what is kept as the stream's last (short) chunk into `out`;
  // returns its length (0 when nothing is kept).
  size_t finish(char* out);

 private:
  StreamEncryptor& encryptor_;
  size_t chunkSize_;
  std::string carry_;  // less than one chunk of plaintext
};

}  // namespace ovd::crypto::e2ee
