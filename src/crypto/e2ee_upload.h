// End-to-end encryption of shares uploaded to the service's storage. The
// uploading program makes the content key and nonce base, seals every upload
// chunk in the same HTTP form as a served share (bare ciphertext, nonce and
// binary associated data of e2ee.h) and sends the service only the tags, the
// nonce base and the key commitment; the user passes the key to recipients.
// The service embeds tags, nonce base and commitment in the share page, from
// which a recipient builds its E2EEContext with the key the user gave it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "crypto/crypto_interface.h"
#include "crypto/e2ee.h"

namespace ovd::crypto::e2ee {

// The largest upload chunk size the service hands out (256 MiB).
inline constexpr uint64_t MAX_UPLOAD_CHUNK_SIZE = 256ull * 1024 * 1024;

// A content key (32 bytes) and nonce base (12 bytes), raw.
struct UploadKeys {
  std::string contentKey;
  std::string nonceBase;
};

// Seals the chunks of one upload. Chunk n of the upload (numbered from 1) is
// sealed at index n - 1, so a resumed upload reproduces the same ciphertext.
// Thread-safe: chunks are sealed on the reading thread while upload workers
// read tags.
class UploadStreamEncryptor {
 public:
  // Throws CryptoError unless the key is 32 bytes, the nonce base 12, the
  // file size -1 or more and 1 <= chunkSize <= MAX_UPLOAD_CHUNK_SIZE.
  UploadStreamEncryptor(std::string contentKey, std::string nonceBase, std::string fileName, int64_t fileSize,
                        uint64_t chunkSize);

  // The bare ciphertext (same length as `plaintext`, at most the chunk size)
  // of the chunk at `explicitChunkIndex`, or at the running index, which then
  // advances. A chunk whose tag is already known is sealed again without
  // recording a new tag; its plaintext must be the one sealed before, and a
  // different one throws CryptoError instead of returning a ciphertext that
  // reuses the nonce. Indexes above MAX_CHUNK_INDEX throw CryptoError.
  std::string encryptChunk(std::string_view plaintext,
                           std::optional<uint64_t> explicitChunkIndex = std::nullopt);

  // All recorded tags as records {"chunkIndex", "tag" (base64)}, sorted by index.
  core::Array tags() const;
  // Replaces the recorded tags with ones restored from a resume state (records
  // as tags() gives them). Throws CryptoError on a malformed record and then
  // keeps the tags it had.
  void setTags(const core::Array& restored);
  // The tag record of index chunkNumber - 1 (upload chunks are numbered from
  // 1), or nothing when that chunk has no tag yet.
  std::optional<core::Object> getTagForChunk(uint64_t chunkNumber) const;

  // The key commitment over this upload's chunk size, file size and name, base64.
  std::string buildCommitment() const;
  // Standard base64 of the content key (the secret the user shares).
  std::string getContentKeyBase64() const;
  // Standard base64 of the nonce base.
  std::string getNonceBaseBase64() const;
  // The index the next chunk without an explicit index is sealed at.
  uint64_t chunkIndex() const;

 private:
  const std::string contentKey_;
  const std::string nonceBase_;
  const std::string fileName_;
  const int64_t fileSize_;
  const uint64_t chunkSize_;

  mutable std::mutex cipherMutex_;  // guards cipher_ and index_
  AESGCMCipher cipher_;
  uint64_t index_ = 0;

  mutable std::mutex tagsMutex_;          // guards tags_; never held with cipherMutex_
  std::map<uint64_t, std::string> tags_;  // chunk index -> raw 16-byte tag
};

// Key handling and user messages of encrypted uploads.
class E2EEUploadHelper {
 public:
  // A new random content key and nonce base from the CSPRNG.
  static UploadKeys generateKeys();
  // Lower-case hex SHA-256 of the key: a fingerprint naming the key in events
  // without revealing it.
  static std::string getKeyCommitment(std::string_view contentKey);
  // The warning shown before the key, lines joined by "\n": an empty line,
  // rule, title, rule, the explanation, rule. No final line end.
  static std::string formatKeyWarning();
  // "Encryption Key: {encryptionKey}", a rule line and an empty line, joined
  // by "\n" (printed with one line end, it ends with the empty line).
  static std::string formatEncryptionKey(std::string_view encryptionKey);
};

// What an uploaded share's page embeds: the manifest ("fileName",
// "fileSize", "chunkSize"), the tag records and, decoded from base64, the
// nonce base and key commitment (absent when missing or not base64).
struct EmbeddedE2EEData {
  core::Object manifest;
  core::Array tags;
  std::optional<std::string> nonceBase;   // raw bytes
  std::optional<std::string> commitment;  // raw bytes
};

// Upper bounds on what a page can make us decode and inflate.
inline constexpr size_t MAX_EMBEDDED_TEXT_LENGTH = 64ull * 1024 * 1024;
inline constexpr size_t MAX_EMBEDDED_JSON_SIZE = 64ull * 1024 * 1024;

// The data of the first `EMBEDDED_E2EE_DATA = "..."` assignment in `html`
// (single or double quotes, blanks around "="): base64 of zlib-compressed
// UTF-8 JSON. Nothing when the page has no such assignment or its value does
// not decode to a JSON object within the bounds above (a share that is not
// encrypted); never throws on malformed input.
std::optional<EmbeddedE2EEData> parseEmbeddedE2EEData(std::string_view html);

// The inverse: base64 of the zlib-compressed JSON {"manifest", "tags",
// "nonceBase", "commitment"}, nonce base and commitment given raw and
// written as base64.
std::string encodeEmbeddedE2EEData(const core::Object& manifest, const core::Array& tags,
                                   std::string_view nonceBase, std::string_view commitment);

// The receiver's context of an uploaded share. `contentKey` is the base64 key
// the user was given (standard or URL-safe alphabet, padding optional). File
// name and chunk size come from the manifest, the file size too (-1 when
// absent). Throws CryptoError: "contentKey is required for upload mode" for
// an empty key, the messages of a missing nonce base, file name or
// commitment, "Encryption key verification failed - incorrect key provided"
// when the key does not match the commitment, and E2EEContext::validate()'s.
E2EEContext buildUploadContext(const EmbeddedE2EEData& data, std::string_view contentKey,
                               std::string baseURL);

// A TagFetcher for HTTPStreamDecryptor serving the embedded tag records with
// start <= chunkIndex < start + count; it never touches the network. Records
// that are not {"chunkIndex": integer, ...} objects are left out.
TagFetcher embeddedTagFetcher(core::Array tags);

}  // namespace ovd::crypto::e2ee
