// End-to-end encryption of share content, sender side: the content is cut
// into chunks of a fixed size C and chunk i is sealed with AES-256-GCM under
// the share's content key, nonce = first 8 bytes of the nonce base ‖ i
// (4-byte big-endian), associated data = file name ‖ file size (8-byte
// big-endian, -1 when unknown) ‖ i (4-byte big-endian). Over HTTP a chunk
// travels as bare ciphertext of the plaintext's length; its 16-byte tag is
// fetched separately. Recipients get the content key through an RSA-OAEP
// key exchange and check it against a key commitment.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "crypto/crypto_interface.h"

namespace ovd::crypto::e2ee {

inline constexpr int E2EE_PROTOCOL_VERSION = 2;
inline constexpr int64_t UNKNOWN_FILE_SIZE = -1;
inline constexpr size_t TAG_LENGTH = 16;
inline constexpr size_t TAG_BATCH = 100;
inline constexpr uint64_t MAX_CHUNK_INDEX = 0xFFFFFFFFull;

// The protocol constants of the key commitment; every sender and receiver
// (the browser pages included) uses exactly these.
inline constexpr std::string_view COMMITMENT_SALT = "ovd-e2ee-v2";             // 11 bytes
inline constexpr std::string_view COMMITMENT_INFO = "ovd-key-commitmnt";       // 17 bytes
inline constexpr std::string_view COMMITMENT_CIPHER_LABEL = "AES-256-GCM-CHUNK";  // 17 bytes

// The 12-byte nonce of chunk `index`.
std::string chunkNonce(std::string_view nonceBase, uint64_t index);
// The binary associated data of chunk `index`.
std::string binaryAAD(std::string_view fileName, int64_t fileSize, uint64_t index);
// HMAC-SHA-256 under HKDF(contentKey) over label ‖ chunk size ‖ file size ‖ name (32 bytes).
std::string keyCommitment(std::string_view contentKey, uint64_t chunkSize, int64_t fileSize,
                          std::string_view fileName);
// Constant-time check of a commitment.
bool verifyKeyCommitment(std::string_view commitment, std::string_view contentKey, uint64_t chunkSize,
                         int64_t fileSize, std::string_view fileName);

// A byte range widened to whole chunks: start down, a finite inclusive end
// up to the end of its chunk (the caller clamps it to the size).
struct AlignedRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;
};
AlignedRange alignRange(uint64_t start, std::optional<uint64_t> end, uint64_t chunkSize);

// Tags of one share session: stream id -> chunk index -> tag (base64). Thread-safe.
class EncryptionMetaStorage {
 public:
  void save(const std::string& streamId, uint64_t chunkIndex, std::string tagBase64);
  // Records {"chunkIndex", "tag"} sorted by index, of indexes in [start, start + count).
  core::Array load(const std::string& streamId, uint64_t start = 0, uint64_t count = UINT64_MAX) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<uint64_t, std::string>> tags_;
};

class E2EEManager;

// Seals the chunks of one HTTP transfer in order, from a start index.
class StreamEncryptor {
 public:
  // The ciphertext of the current chunk (same length as `plaintext`); its
  // tag is stored before this returns. Advances the index.
  std::string encryptChunk(std::string_view plaintext);
  // The same into a caller's buffer, allocating nothing: `out` receives
  // plaintext.size() bytes of ciphertext and may be plaintext.data() itself
  // (sealing in place).
  void encryptChunkInto(std::string_view plaintext, char* out);
  uint64_t chunkIndex() const { return index_; }

 private:
  friend class E2EEManager;
  StreamEncryptor(std::shared_ptr<EncryptionMetaStorage> tags, const std::string& contentKey, std::string nonceBase,
                  std::string fileName, int64_t fileSize, uint64_t startIndex, bool saveTags, std::string streamId);

  std::shared_ptr<EncryptionMetaStorage> tags_;
  AESGCMCipher cipher_;
  std::string nonceBase_;
  std::string fileName_;
  int64_t fileSize_;
  uint64_t index_;
  bool saveTags_;
  std::string streamId_;
};

// The sender's side of one share session: key, nonce base, tags.
class E2EEManager {
 public:
  explicit E2EEManager(uint64_t chunkSize);
  uint64_t chunkSize() const { return chunkSize_; }

  // The size that enters associated data and commitment: absent -> -1, and a
  // name once encrypted with an unknown size keeps -1 for the session.
  int64_t resolveFileSize(const std::string& fileName, std::optional<int64_t> fileSize);
  // The key exchange: wraps key and nonce base for the recipient's RSA key.
  // Throws InvalidKeyError for a key that cannot be loaded.
  core::Object handleInit(const std::string& clientPublicKeyPEM, const std::string& fileName,
                          std::optional<int64_t> fileSize);
  std::unique_ptr<StreamEncryptor> createEncryptor(const std::string& fileName, std::optional<int64_t> fileSize,
                                                   uint64_t startChunkIndex = 0, bool saveTags = true,
                                                   const std::string& streamId = "global");
  core::Array getTags(const std::string& streamId = "global", uint64_t start = 0, uint64_t count = UINT64_MAX) const;

 private:
  uint64_t chunkSize_;
  std::string contentKey_;
  std::string nonceBase_;
  std::shared_ptr<EncryptionMetaStorage> tags_ = std::make_shared<EncryptionMetaStorage>();
  std::mutex unknownMutex_;
  std::set<std::string> unknownSizeNames_;
};

}  // namespace ovd::crypto::e2ee

namespace ovd::crypto::e2ee {

// WebRTC frames: a 31-byte header (magic FF 4C, version 1, chunk index as
// 8 bytes, ciphertext length as 4 bytes, tag) and the ciphertext.
inline constexpr size_t HEADER_SIZE = 31;
inline constexpr uint32_t MAX_CIPHERTEXT_SIZE = 16777216;
inline constexpr uint64_t MAX_CHUNK_SIZE = 16 * 1024 * 1024;

// The text associated data of WebRTC frames: name "|" size "|" index.
std::string textAAD(std::string_view fileName, int64_t fileSize, uint64_t index);

// What a receiver knows of an encrypted download.
struct E2EEContext {
  std::string contentKey;  // 32 bytes
  std::string nonceBase;   // 12 bytes
  std::string fileName;
  int64_t fileSize = UNKNOWN_FILE_SIZE;
  uint64_t chunkSize = 0;
  std::string baseURL;
  // Throws CryptoError unless the key is 32 bytes, the nonce base 12 and
  // 1 <= chunkSize <= MAX_CHUNK_SIZE (values a server chose are bounded).
  void validate() const;
};

// Sender: seals chunks into frames from a start index.
class WebRTCStreamEncryptor {
 public:
  WebRTCStreamEncryptor(const std::string& contentKey, std::string nonceBase, std::string fileName, int64_t fileSize,
                        uint64_t startChunkIndex = 0);
  std::string processChunk(std::string_view plaintext);
  std::string flush() { return {}; }

 private:
  AESGCMCipher cipher_;
  std::string nonceBase_, fileName_;
  int64_t fileSize_;
  uint64_t index_;
};

// Receiver of frames. Indexes must follow one another from the first frame's.
class WebRTCStreamDecryptor {
 public:
  explicit WebRTCStreamDecryptor(const E2EEContext& context);
  // The plaintext of every complete frame buffered (possibly empty).
  std::string processChunk(std::string_view data);
  // At the end of the stream; fails on a partial frame.
  std::string flush();

 private:
  std::string decryptFrames(bool atEnd);
  E2EEContext context_;
  AESGCMCipher cipher_;
  std::string buffer_;
  std::optional<uint64_t> nextIndex_;
};

// Fetches up to `count` tag records {"chunkIndex", "tag"} from `start`.
using TagFetcher = std::function<core::Array(uint64_t start, uint64_t count)>;

// Receiver of the HTTP form: bare ciphertext from a resume offset, tags
// fetched in batches of TAG_BATCH.
class HTTPStreamDecryptor {
 public:
  HTTPStreamDecryptor(const E2EEContext& context, uint64_t resumePosition, TagFetcher fetchTags);
  // Buffers `data` and returns the plaintext of every chunk completed.
  std::string processChunk(std::string_view data);
  std::string flush();
  // An incomplete chunk is buffered (the download would resume inside it).
  bool hasIncompleteChunk() const { return !buffer_.empty(); }

  // The form that allocates nothing per chunk, for a caller that cuts the
  // stream into whole chunks itself (not to be mixed with processChunk()):
  // decrypts the next chunk in place — `length` bytes of ciphertext, the
  // chunk size, or less for the last chunk — and returns the part of `data`
  // to keep (bytes before the resume position are dropped). The tag comes
  // from those held, else from the fetcher. Throws CryptoError "Missing tag
  // for chunk N" (or "... final chunk N") and AuthenticationError; after a
  // failure `data` holds bytes that must not be used.
  std::string_view openChunk(char* data, size_t length);
  // Takes tag records {"chunkIndex", "tag"} obtained ahead of need (the
  // fetcher's format); malformed ones and those of passed chunks are ignored.
  void addTags(const core::Array& records);
  // The index of the chunk openChunk() opens next.
  uint64_t nextChunk() const { return index_; }
  // The first index from nextChunk() on whose tag is not held.
  uint64_t firstMissingTag() const;

 private:
  using Tag = std::array<char, TAG_LENGTH>;
  // The tag of the current chunk, fetched when not held; throws when missing.
  const Tag& currentTag(bool final);
  // Opens the current chunk in place and moves to the next.
  void openInPlace(char* data, size_t length, bool final);
  std::string decrypt(std::string_view ciphertext, bool final);
  std::string dropLeading(std::string plaintext);
  E2EEContext context_;
  AESGCMCipher cipher_;
  TagFetcher fetchTags_;
  std::map<uint64_t, Tag> tags_;  // only those of chunks not opened yet
  std::string aad_;               // name ‖ size ‖ index; the index bytes are rewritten per chunk
  std::string buffer_;
  uint64_t index_;
  uint64_t discard_;
};

}  // namespace ovd::crypto::e2ee
