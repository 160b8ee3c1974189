#include "crypto/e2ee.h"

#include <algorithm>

#include "crypto/digest.h"
#include "crypto/signing.h"

namespace ovd::crypto::e2ee {
namespace {

void appendBigEndian(std::string& out, uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The key a stream other than the main content is sealed with, so that its
// chunk indexes never reuse a nonce of the main stream under one key.
std::string streamKey(const std::string& contentKey, const std::string& streamId) {
  if (streamId == "global") return contentKey;
  return CryptoInterface()->deriveKey(contentKey, 32, "ovd-e2ee-stream:" + streamId);
}

}  // namespace

std::string chunkNonce(std::string_view nonceBase, uint64_t index) {
  if (index > MAX_CHUNK_INDEX) throw CryptoError("Chunk index out of range: " + std::to_string(index));
  std::string nonce(nonceBase.substr(0, 8));
  appendBigEndian(nonce, index, 4);
  return nonce;
}

std::string binaryAAD(std::string_view fileName, int64_t fileSize, uint64_t index) {
  std::string aad(fileName);
  appendBigEndian(aad, static_cast<uint64_t>(fileSize), 8);
  appendBigEndian(aad, index, 4);
  return aad;
}

std::string keyCommitment(std::string_view contentKey, uint64_t chunkSize, int64_t fileSize,
                          std::string_view fileName) {
  std::string key =
      CryptoInterface()->deriveKey(contentKey, 32, COMMITMENT_INFO, std::string(COMMITMENT_SALT));
  std::string message(COMMITMENT_CIPHER_LABEL);
  appendBigEndian(message, chunkSize, 8);
  appendBigEndian(message, static_cast<uint64_t>(fileSize), 8);
  message += fileName;
  return hmacSha256(key, message);
}

bool verifyKeyCommitment(std::string_view commitment, std::string_view contentKey, uint64_t chunkSize,
                         int64_t fileSize, std::string_view fileName) {
  return constantTimeEquals(commitment, keyCommitment(contentKey, chunkSize, fileSize, fileName));
}

AlignedRange alignRange(uint64_t start, std::optional<uint64_t> end, uint64_t chunkSize) {
  AlignedRange r;
  r.start = start - start % chunkSize;
  if (end) r.end = (*end / chunkSize + 1) * chunkSize - 1;
  return r;
}

void EncryptionMetaStorage::save(const std::string& streamId, uint64_t chunkIndex, std::string tagBase64) {
  std::lock_guard lock(mutex_);
  tags_[streamId][chunkIndex] = std::move(tagBase64);
}

core::Array EncryptionMetaStorage::load(const std::string& streamId, uint64_t start, uint64_t count) const {
  std::lock_guard lock(mutex_);
  core::Array out;
  auto stream = tags_.find(streamId);
  if (stream == tags_.end()) return out;
  uint64_t end = count > UINT64_MAX - start ? UINT64_MAX : start + count;
  for (auto it = stream->second.lower_bound(start); it != stream->second.end() && it->first < end; ++it) {
    out.push_back(core::Object{{"chunkIndex", static_cast<int64_t>(it->first)}, {"tag", it->second}});
  }
  return out;
}

StreamEncryptor::StreamEncryptor(std::shared_ptr<EncryptionMetaStorage> tags, const std::string& contentKey,
                                 std::string nonceBase, std::string fileName, int64_t fileSize, uint64_t startIndex,
                                 bool saveTags, std::string streamId)
    : tags_(std::move(tags)),
      cipher_(streamKey(contentKey, streamId)),
      nonceBase_(std::move(nonceBase)),
      fileName_(std::move(fileName)),
      fileSize_(fileSize),
      index_(startIndex),
      saveTags_(saveTags),
      streamId_(std::move(streamId)) {}

std::string StreamEncryptor::encryptChunk(std::string_view plaintext) {
  std::string sealed = cipher_.encrypt(chunkNonce(nonceBase_, index_), plaintext, binaryAAD(fileName_, fileSize_, index_));
  std::string tag = sealed.substr(sealed.size() - TAG_LENGTH);
  sealed.resize(sealed.size() - TAG_LENGTH);
  if (saveTags_) tags_->save(streamId_, index_, base64Encode(tag));
  ++index_;
  return sealed;
}

void StreamEncryptor::encryptChunkInto(std::string_view plaintext, char* out) {
  // Nonce and associated data are short; their strings stay in the small-string buffer
  // unless the file name is long.
  char tag[TAG_LENGTH];
  cipher_.encryptInto(chunkNonce(nonceBase_, index_), plaintext.data(), plaintext.size(), out, tag,
                      binaryAAD(fileName_, fileSize_, index_));
  if (saveTags_) tags_->save(streamId_, index_, base64Encode(std::string_view(tag, TAG_LENGTH)));
  ++index_;
}

E2EEManager::E2EEManager(uint64_t chunkSize)
    : chunkSize_(chunkSize), contentKey_(randomBytes(32)), nonceBase_(randomBytes(12)) {
  if (chunkSize == 0) throw CryptoError("Chunk size must be positive");
}

int64_t E2EEManager::resolveFileSize(const std::string& fileName, std::optional<int64_t> fileSize) {
  std::lock_guard lock(unknownMutex_);
  if (!fileSize || *fileSize < 0) {
    unknownSizeNames_.insert(fileName);
    return UNKNOWN_FILE_SIZE;
  }
  return unknownSizeNames_.count(fileName) ? UNKNOWN_FILE_SIZE : *fileSize;
}

core::Object E2EEManager::handleInit(const std::string& clientPublicKeyPEM, const std::string& fileName,
                                     std::optional<int64_t> fileSize) {
  CryptoInterface crypto;
  KeyObject key = crypto->loadRSAPublicKeyFromPEM(clientPublicKeyPEM);
  int64_t size = resolveFileSize(fileName, fileSize);
  return core::Object{
      {"wrappedContentKey", base64Encode(crypto->encryptRSAOAEP(key, contentKey_))},
      {"nonceBase", base64Encode(crypto->encryptRSAOAEP(key, nonceBase_))},
      {"fileName", fileName},
      {"fileSize", size},
      {"chunkSize", static_cast<int64_t>(chunkSize_)},
      {"commitment", base64Encode(keyCommitment(contentKey_, chunkSize_, size, fileName))}};
}

std::unique_ptr<StreamEncryptor> E2EEManager::createEncryptor(const std::string& fileName,
                                                              std::optional<int64_t> fileSize,
                                                              uint64_t startChunkIndex, bool saveTags,
                                                              const std::string& streamId) {
  if (contentKey_.empty() || nonceBase_.empty()) throw CryptoError("E2EE not initialized - call handleInit() first");
  int64_t size = resolveFileSize(fileName, fileSize);
  return std::unique_ptr<StreamEncryptor>(
      new StreamEncryptor(tags_, contentKey_, nonceBase_, fileName, size, startChunkIndex, saveTags, streamId));
}

core::Array E2EEManager::getTags(const std::string& streamId, uint64_t start, uint64_t count) const {
  return tags_->load(streamId, start, count);
}

}  // namespace ovd::crypto::e2ee

namespace ovd::crypto::e2ee {
namespace {

uint64_t readBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

}  // namespace

std::string textAAD(std::string_view fileName, int64_t fileSize, uint64_t index) {
  return std::string(fileName) + "|" + std::to_string(fileSize) + "|" + std::to_string(index);
}

void E2EEContext::validate() const {
  if (contentKey.size() != 32) throw CryptoError("E2EE content key must be 32 bytes");
  if (nonceBase.size() != 12) throw CryptoError("E2EE nonce base must be 12 bytes");
  if (chunkSize < 1 || chunkSize > MAX_CHUNK_SIZE)
    throw CryptoError("E2EE chunk size out of range: " + std::to_string(chunkSize));
}

WebRTCStreamEncryptor::WebRTCStreamEncryptor(const std::string& contentKey, std::string nonceBase,
                                             std::string fileName, int64_t fileSize, uint64_t startChunkIndex)
    : cipher_(contentKey),
      nonceBase_(std::move(nonceBase)),
      fileName_(std::move(fileName)),
      fileSize_(fileSize),
      index_(startChunkIndex) {}

std::string WebRTCStreamEncryptor::processChunk(std::string_view plaintext) {
  if (plaintext.size() > MAX_CIPHERTEXT_SIZE) throw CryptoError("Chunk too large for a frame");
  std::string sealed = cipher_.encrypt(chunkNonce(nonceBase_, index_), plaintext, textAAD(fileName_, fileSize_, index_));
  std::string frame("\xff\x4c\x01", 3);
  appendBigEndian(frame, index_, 8);
  appendBigEndian(frame, plaintext.size(), 4);
  frame.append(sealed, plaintext.size(), TAG_LENGTH);
  frame.append(sealed, 0, plaintext.size());
  ++index_;
  return frame;
}

WebRTCStreamDecryptor::WebRTCStreamDecryptor(const E2EEContext& context)
    : context_(context), cipher_((context.validate(), context.contentKey)) {}

std::string WebRTCStreamDecryptor::processChunk(std::string_view data) {
  buffer_.append(data);
  return decryptFrames(false);
}

std::string WebRTCStreamDecryptor::decryptFrames(bool atEnd) {
  std::string out;
  size_t pos = 0;
  while (buffer_.size() - pos >= HEADER_SIZE) {
    std::string_view header = std::string_view(buffer_).substr(pos, HEADER_SIZE);
    if (header.substr(0, 2) != std::string_view("\xff\x4c", 2))
      throw CryptoError("Invalid magic bytes: " + toHex(header.substr(0, 2)));
    if (static_cast<unsigned char>(header[2]) != 1)
      throw CryptoError("Invalid version: " + std::to_string(static_cast<unsigned char>(header[2])));
    uint64_t index = readBigEndian(header.substr(3, 8));
    uint64_t length = readBigEndian(header.substr(11, 4));
    if (length > MAX_CIPHERTEXT_SIZE)
      throw CryptoError("CipherLen " + std::to_string(length) + " exceeds maximum allowed frame size " +
                        std::to_string(MAX_CIPHERTEXT_SIZE));
    if (buffer_.size() - pos < HEADER_SIZE + length) {
      if (atEnd)
        throw CryptoError("Incomplete frame at end-of-stream: " + std::to_string(buffer_.size() - pos) +
                          " bytes remaining, expected " + std::to_string(HEADER_SIZE + length) +
                          " bytes for complete frame. Data may be truncated or corrupted.");
      break;
    }
    if (nextIndex_ && index != *nextIndex_)
      throw CryptoError("Unexpected frame index " + std::to_string(index) + ", expected " + std::to_string(*nextIndex_));
    std::string sealed = buffer_.substr(pos + HEADER_SIZE, length);
    sealed.append(header.substr(15, TAG_LENGTH));
    out += cipher_.decrypt(chunkNonce(context_.nonceBase, index), sealed,
                           textAAD(context_.fileName, context_.fileSize, index));
    nextIndex_ = index + 1;
    pos += HEADER_SIZE + length;
  }
  buffer_.erase(0, pos);
  if (atEnd && !buffer_.empty())
    throw CryptoError("Incomplete frame at end-of-stream: " + std::to_string(buffer_.size()) +
                      " bytes remaining (minimum " + std::to_string(HEADER_SIZE) +
                      " bytes required for header). Data may be truncated or corrupted.");
  return out;
}

std::string WebRTCStreamDecryptor::flush() {
  if (buffer_.empty()) return {};
  return decryptFrames(true);
}

HTTPStreamDecryptor::HTTPStreamDecryptor(const E2EEContext& context, uint64_t resumePosition, TagFetcher fetchTags)
    : context_(context),
      cipher_((context.validate(), context.contentKey)),
      fetchTags_(std::move(fetchTags)),
      aad_(binaryAAD(context.fileName, context.fileSize, 0)),
      index_(resumePosition / context.chunkSize),
      discard_(resumePosition % context.chunkSize) {}

std::string HTTPStreamDecryptor::processChunk(std::string_view data) {
  buffer_.append(data);
  std::string out;
  const size_t chunk = static_cast<size_t>(context_.chunkSize);
  size_t pos = 0;
  while (buffer_.size() - pos >= chunk) {
    out += decrypt(std::string_view(buffer_).substr(pos, chunk), false);
    pos += chunk;
  }
  buffer_.erase(0, pos);
  return dropLeading(std::move(out));
}

std::string HTTPStreamDecryptor::flush() {
  if (buffer_.empty()) return {};
  std::string out = decrypt(buffer_, true);
  buffer_.clear();
  return dropLeading(std::move(out));
}

void HTTPStreamDecryptor::addTags(const core::Array& records) {
  for (const auto& record : records) {
    if (!record.isObject()) continue;
    const core::Value& i = record.asObject().get("chunkIndex");
    const core::Value& t = record.asObject().get("tag");
    if (!i.isInt() || i.asInt() < 0 || static_cast<uint64_t>(i.asInt()) < index_ || !t.isString()) continue;
    std::string raw = base64Decode(t.asString());
    if (raw.size() != TAG_LENGTH) continue;
    Tag& tag = tags_[static_cast<uint64_t>(i.asInt())];
    std::copy(raw.begin(), raw.end(), tag.begin());
  }
}

uint64_t HTTPStreamDecryptor::firstMissingTag() const {
  uint64_t next = index_;
  for (auto it = tags_.lower_bound(index_); it != tags_.end() && it->first == next; ++it) ++next;
  return next;
}

const HTTPStreamDecryptor::Tag& HTTPStreamDecryptor::currentTag(bool final) {
  auto tag = tags_.find(index_);
  if (tag == tags_.end() && fetchTags_) {
    addTags(fetchTags_(index_, TAG_BATCH));
    tag = tags_.find(index_);
  }
  if (tag == tags_.end())
    throw CryptoError((final ? "Missing tag for final chunk " : "Missing tag for chunk ") + std::to_string(index_));
  return tag->second;
}

void HTTPStreamDecryptor::openInPlace(char* data, size_t length, bool final) {
  const Tag& tag = currentTag(final);
  for (int i = 0, shift = 24; i < 4; ++i, shift -= 8)
    aad_[aad_.size() - 4 + i] = static_cast<char>((index_ >> shift) & 0xff);
  cipher_.decryptInto(chunkNonce(context_.nonceBase, index_), data, length, std::string_view(tag.data(), tag.size()),
                      data, aad_);
  tags_.erase(tags_.begin(), tags_.upper_bound(index_));  // only tags ahead are kept
  ++index_;
}

std::string HTTPStreamDecryptor::decrypt(std::string_view ciphertext, bool final) {
  std::string plain(ciphertext);
  openInPlace(plain.data(), plain.size(), final);
  return plain;
}

std::string_view HTTPStreamDecryptor::openChunk(char* data, size_t length) {
  openInPlace(data, length, length < context_.chunkSize);
  size_t drop = static_cast<size_t>(std::min<uint64_t>(discard_, length));
  discard_ -= drop;
  return std::string_view(data + drop, length - drop);
}

std::string HTTPStreamDecryptor::dropLeading(std::string plaintext) {
  if (discard_ == 0) return plaintext;
  size_t drop = static_cast<size_t>(std::min<uint64_t>(discard_, plaintext.size()));
  discard_ -= drop;
  return plaintext.substr(drop);
}

}  // namespace ovd::crypto::e2ee
