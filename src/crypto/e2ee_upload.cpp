/*
 * Implements both sides of encrypted uploads. UploadStreamEncryptor seals each chunk with AES-GCM
 * under a per-index nonce and binary associated data, splits off the 16-byte tag and keeps it in
 * an index-ordered map. A resumed upload can restore that map with setTags, and upload workers
 * read it while sealing continues on another thread. On the recipient side, parseEmbeddedE2EEData
 * finds the page's assignment, base64-decodes and inflates it within fixed bounds, checks nesting
 * depth and parses the JSON. buildUploadContext then checks the user's key against the commitment,
 * and embeddedTagFetcher serves the embedded tags to an HTTPStreamDecryptor.
 * encodeEmbeddedE2EEData produces the text that parseEmbeddedE2EEData reads.
 */
#include "crypto/e2ee_upload.h"

#include <zlib.h>

#include <memory>

#include "core/json.h"
#include "crypto/digest.h"
#include "crypto/signing.h"

namespace ovd::crypto::e2ee {
namespace {

// The 67-character rule line that frames the key warning.
const std::string RULE(67, '=');

// Returns the raw tag only when the value is a string that decodes to exactly TAG_LENGTH bytes. A
// decoding error counts as no tag.
std::optional<std::string> decodeTag(const core::Value& tag) {
  if (!tag.isString()) return std::nullopt;
  try {
    std::string raw = base64Decode(tag.asString());
    if (raw.size() == TAG_LENGTH) return raw;
  } catch (const CryptoError&) {
  }
  return std::nullopt;
}

// Runs inside the initializer list so that cipher_ is never built from a wrong-length key. This
// relies on contentKey_ being declared, and therefore initialized, before cipher_.
const std::string& checkedKey(const std::string& key) {
  if (key.size() != 32) throw CryptoError("E2EE content key must be 32 bytes");
  return key;
}

core::Object tagRecord(uint64_t index, std::string_view rawTag) {
  return core::Object{{"chunkIndex", static_cast<int64_t>(index)}, {"tag", base64Encode(rawTag)}};
}

}  // namespace

UploadStreamEncryptor::UploadStreamEncryptor(std::string contentKey, std::string nonceBase,
                                             std::string fileName, int64_t fileSize, uint64_t chunkSize)
    : contentKey_(std::move(contentKey)),
      nonceBase_(std::move(nonceBase)),
      fileName_(std::move(fileName)),
      fileSize_(fileSize),
      chunkSize_(chunkSize),
      cipher_(checkedKey(contentKey_)) {
  if (nonceBase_.size() != 12) throw CryptoError("E2EE nonce base must be 12 bytes");
  if (fileSize_ < UNKNOWN_FILE_SIZE)
    throw CryptoError("E2EE file size out of range: " + std::to_string(fileSize_));
  if (chunkSize_ < 1 || chunkSize_ > MAX_UPLOAD_CHUNK_SIZE)
    throw CryptoError("E2EE chunk size out of range: " + std::to_string(chunkSize_));
}

std::string UploadStreamEncryptor::encryptChunk(std::string_view plaintext,
                                                std::optional<uint64_t> explicitChunkIndex) {
  // A longer piece would shift every later chunk off its i*C boundary, and
  // the decryptor cuts ciphertext at the chunk size.
  if (plaintext.size() > chunkSize_)
    throw CryptoError("Chunk of " + std::to_string(plaintext.size()) + " bytes exceeds the chunk size " +
                      std::to_string(chunkSize_));
  uint64_t index;
  std::string sealed;
  {
    std::lock_guard lock(cipherMutex_);
    // An explicit index seals at that index and leaves the running index where it was.
    index = explicitChunkIndex.value_or(index_);
    // chunkNonce throws CryptoError for indexes above MAX_CHUNK_INDEX, before anything is
    // recorded.
    sealed =
        cipher_.encrypt(chunkNonce(nonceBase_, index), plaintext, binaryAAD(fileName_, fileSize_, index));
    // The running index moves on even when the chunk was tagged before, so
    // that two consecutive chunks never share a nonce.
    if (!explicitChunkIndex) ++index_;
  }
  // The GCM output is the ciphertext followed by the 16-byte tag. For a 16-byte chunk, 32 bytes
  // become a 16-byte tag and a 16-byte ciphertext.
  std::string tag = sealed.substr(sealed.size() - TAG_LENGTH);
  sealed.resize(sealed.size() - TAG_LENGTH);
  {
    // cipherMutex_ is already released here, which keeps the rule that the two locks are never
    // held together.
    std::lock_guard lock(tagsMutex_);
    // try_emplace leaves an existing tag in place, so an identical resealing records nothing new.
    auto [it, inserted] = tags_.try_emplace(index, tag);
    // Same nonce, same associated data: another tag means other plaintext,
    // whose ciphertext beside the stored one would reveal both.
    if (!inserted && it->second != tag)
      throw CryptoError("Chunk " + std::to_string(index) +
                        " was sealed before with other content; refusing to reuse its nonce");
  }
  return sealed;
}

// Iterating the map yields records in ascending chunk index.
core::Array UploadStreamEncryptor::tags() const {
  std::lock_guard lock(tagsMutex_);
  core::Array out;
  out.reserve(tags_.size());
  for (const auto& [index, tag] : tags_) out.push_back(tagRecord(index, tag));
  return out;
}

void UploadStreamEncryptor::setTags(const core::Array& restored) {
  // The records are collected into a local map first, so a malformed record throws before tags_ is
  // touched. For a duplicate index, the later record wins.
  std::map<uint64_t, std::string> tags;
  for (const auto& record : restored) {
    // A record that is not an object has no tag, so it always fails the check below.
    const core::Value& index = record.isObject() ? record.asObject().get("chunkIndex") : record;
    std::optional<std::string> tag =
        record.isObject() ? decodeTag(record.asObject().get("tag")) : std::nullopt;
    if (!index.isInt() || index.asInt() < 0 || static_cast<uint64_t>(index.asInt()) > MAX_CHUNK_INDEX || !tag)
      throw CryptoError("Invalid restored E2EE tag record: " + record.toString());
    tags[static_cast<uint64_t>(index.asInt())] = std::move(*tag);
  }
  std::lock_guard lock(tagsMutex_);
  tags_ = std::move(tags);
}

std::optional<core::Object> UploadStreamEncryptor::getTagForChunk(uint64_t chunkNumber) const {
  // Upload chunks are numbered from 1, so chunk 0 does not exist; chunk 3 maps to index 2.
  if (chunkNumber == 0) return std::nullopt;
  std::lock_guard lock(tagsMutex_);
  auto it = tags_.find(chunkNumber - 1);
  if (it == tags_.end()) return std::nullopt;
  return tagRecord(it->first, it->second);
}

std::string UploadStreamEncryptor::buildCommitment() const {
  // Passes the same key, chunk size, file size and name that buildUploadContext hands to
  // verifyKeyCommitment.
  return base64Encode(keyCommitment(contentKey_, chunkSize_, fileSize_, fileName_));
}

std::string UploadStreamEncryptor::getContentKeyBase64() const { return base64Encode(contentKey_); }

std::string UploadStreamEncryptor::getNonceBaseBase64() const { return base64Encode(nonceBase_); }

uint64_t UploadStreamEncryptor::chunkIndex() const {
  // Locked because encryptChunk advances index_ under the same mutex.
  std::lock_guard lock(cipherMutex_);
  return index_;
}

UploadKeys E2EEUploadHelper::generateKeys() { return UploadKeys{randomBytes(32), randomBytes(12)}; }

// A plain SHA-256 of the key, distinct from the commitment that buildCommitment makes.
std::string E2EEUploadHelper::getKeyCommitment(std::string_view contentKey) { return sha256Hex(contentKey); }

std::string E2EEUploadHelper::formatKeyWarning() {
  return "\n" + RULE + "\n\xE2\x9A\xA0\xEF\xB8\x8F  IMPORTANT: ENCRYPTION KEY\n" + RULE +
         "\nThis file has been encrypted. You MUST share the encryption key below\n"
         "with recipients via a SECURE CHANNEL (not the same as the download link).\n"
         "\n"
         "Without this key, the file CANNOT be decrypted.\n"
         "Note: Appending #<key> to the URL works but is less secure and not recommended.\n" +
         RULE;
}

std::string E2EEUploadHelper::formatEncryptionKey(std::string_view encryptionKey) {
  return "Encryption Key: " + std::string(encryptionKey) + "\n" + RULE + "\n";
}

}  // namespace ovd::crypto::e2ee

namespace ovd::crypto::e2ee {
namespace {

constexpr std::string_view EMBEDDED_NAME = "EMBEDDED_E2EE_DATA";
// Deeper JSON is not a page's data, and bounding it bounds the recursion of
// the conversion to and destruction of values.
constexpr int MAX_EMBEDDED_JSON_DEPTH = 32;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Used to reject a match that is the tail of a longer identifier, such as MY_EMBEDDED_E2EE_DATA.
bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The quoted value of the first `EMBEDDED_E2EE_DATA = "..."` assignment.
std::optional<std::string_view> findAssignment(std::string_view html) {
  // Tries each occurrence in turn, so a mention in text or a comparison is skipped in favour of a
  // later real assignment.
  for (size_t at = html.find(EMBEDDED_NAME); at != std::string_view::npos;
       at = html.find(EMBEDDED_NAME, at + 1)) {
    if (at > 0 && isIdentifierChar(html[at - 1])) continue;
    size_t pos = at + EMBEDDED_NAME.size();
    while (pos < html.size() && isBlank(html[pos])) ++pos;
    // Any character other than blanks and "=" after the name, as in EMBEDDED_E2EE_DATA2, rules
    // that occurrence out.
    if (pos >= html.size() || html[pos] != '=') continue;
    ++pos;
    while (pos < html.size() && isBlank(html[pos])) ++pos;
    if (pos >= html.size() || (html[pos] != '"' && html[pos] != '\'')) continue;
    // The value ends at the next quote of the same kind, with no escape handling.
    size_t close = html.find(html[pos], pos + 1);
    // An unterminated quote ends the whole search with nothing, without trying later occurrences.
    if (close == std::string_view::npos) return std::nullopt;
    return html.substr(pos + 1, close - pos - 1);
  }
  return std::nullopt;
}

// zlib-inflates `data`; nothing when it is not one complete zlib stream or
// inflates to more than `limit` bytes.
std::optional<std::string> inflateBounded(std::string_view data, size_t limit) {
  z_stream stream{};
  // avail_in is a 32-bit uInt, so larger input cannot be handed to zlib in one go.
  if (data.size() > UINT32_MAX || inflateInit(&stream) != Z_OK) return std::nullopt;
  // inflateEnd runs on every return after a successful inflateInit.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[64 * 1024];
  int rc = Z_OK;
  // Each pass refills the 64 KiB buffer until zlib reports the end of the stream.
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR here means no progress was possible: the stream is truncated.
    if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
    size_t produced = sizeof buffer - stream.avail_out;
    // Written as a subtraction so the sum cannot overflow, and out.size() never exceeds the limit.
    // One byte past the 64 MiB limit makes the whole result nothing.
    if (produced > limit - out.size()) return std::nullopt;
    out.append(buffer, produced);
  }
  return out;
}

// Whether arrays and objects nest at most `maxDepth` deep (strings skipped).
bool nestingWithin(std::string_view json, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      // Skips the escaped character so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 32, the 33rd unclosed '[' or '{' fails.
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Base64 field of the embedded object, decoded; nothing when missing, empty or not base64.
std::optional<std::string> decodedField(const core::Object& object, std::string_view key) {
  const core::Value& value = object.get(key);
  if (!value.isString()) return std::nullopt;
  try {
    std::string raw = base64Decode(value.asString());
    // A field that decodes to zero bytes counts as missing.
    if (!raw.empty()) return raw;
  } catch (const CryptoError&) {
  }
  return std::nullopt;
}

// The user's key: standard or URL-safe base64, padding optional.
std::optional<std::string> decodeUserKey(std::string_view text) {
  // Maps the URL-safe alphabet onto the standard one and pads to a multiple of 4. A 43-character
  // unpadded key gets one "=".
  std::string normal(text);
  for (char& c : normal) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (normal.size() % 4 != 0) normal.push_back('=');
  try {
    return base64Decode(normal);
  } catch (const CryptoError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<EmbeddedE2EEData> parseEmbeddedE2EEData(std::string_view html) {
  std::optional<std::string_view> text = findAssignment(html);
  // The length is bounded before decoding, and an empty value counts as no embedded data.
  if (!text || text->empty() || text->size() > MAX_EMBEDDED_TEXT_LENGTH) return std::nullopt;
  std::string compressed;
  try {
    compressed = base64Decode(*text);
  } catch (const CryptoError&) {
    return std::nullopt;
  }
  std::optional<std::string> json = inflateBounded(compressed, MAX_EMBEDDED_JSON_SIZE);
  // Depth is checked on the raw text before parsing, so deep nesting never reaches the recursive
  // parser.
  if (!json || !nestingWithin(*json, MAX_EMBEDDED_JSON_DEPTH)) return std::nullopt;
  core::Value root;
  try {
    root = core::parseJSON(*json);
  } catch (const core::JSONError&) {
    return std::nullopt;
  }
  if (!root.isObject()) return std::nullopt;
  // Within a decodable object a malformed field counts as missing, so that
  // building the context names it instead of the share passing for plain.
  const core::Object& object = root.asObject();
  EmbeddedE2EEData data;
  // A manifest or tags value of the wrong type is left empty rather than failing the parse.
  if (const core::Value& manifest = object.get("manifest"); manifest.isObject())
    data.manifest = manifest.asObject();
  if (const core::Value& tags = object.get("tags"); tags.isArray()) data.tags = tags.asArray();
  data.nonceBase = decodedField(object, "nonceBase");
  data.commitment = decodedField(object, "commitment");
  return data;
}

std::string encodeEmbeddedE2EEData(const core::Object& manifest, const core::Array& tags,
                                   std::string_view nonceBase, std::string_view commitment) {
  std::string json = core::dumpJSON(core::Object{{"manifest", manifest},
                                                 {"tags", tags},
                                                 {"nonceBase", base64Encode(nonceBase)},
                                                 {"commitment", base64Encode(commitment)}});
  // compressBound gives the worst-case output size. compress2 then writes the actual length back
  // into `size`, which the resize below uses.
  uLongf size = compressBound(static_cast<uLong>(json.size()));
  std::string compressed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                reinterpret_cast<const Bytef*>(json.data()), static_cast<uLong>(json.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw CryptoError("Cannot compress the embedded E2EE data");
  compressed.resize(size);
  return base64Encode(compressed);
}

E2EEContext buildUploadContext(const EmbeddedE2EEData& data, std::string_view contentKey,
                               std::string baseURL) {
  // The checks run in a fixed order, so the first missing item is the one named: key, nonce base,
  // file name, commitment, then key verification.
  if (contentKey.empty()) throw CryptoError("contentKey is required for upload mode");
  if (!data.nonceBase) throw CryptoError("E2EE embedded data missing nonceBase for upload mode");
  const core::Value& fileName = data.manifest.get("fileName");
  if (!fileName.isString() || fileName.asString().empty())
    throw CryptoError("E2EE manifest missing fileName (required for AAD verification)");
  if (!data.commitment)
    throw CryptoError("E2EE embedded data missing commitment - cannot verify encryption key");

  E2EEContext context;
  context.nonceBase = *data.nonceBase;
  context.fileName = fileName.asString();
  const core::Value& fileSize = data.manifest.get("fileSize");
  // A missing or non-integer size becomes UNKNOWN_FILE_SIZE.
  context.fileSize = fileSize.isInt() ? fileSize.asInt() : UNKNOWN_FILE_SIZE;
  const core::Value& chunkSize = data.manifest.get("chunkSize");
  context.chunkSize =
      chunkSize.isInt() && chunkSize.asInt() > 0 ? static_cast<uint64_t>(chunkSize.asInt()) : 0;
  context.baseURL = std::move(baseURL);
  std::optional<std::string> key = decodeUserKey(contentKey);
  // A key that is not base64 gets the same message as a wrong key.
  if (!key ||
      !verifyKeyCommitment(*data.commitment, *key, context.chunkSize, context.fileSize, context.fileName))
    throw CryptoError("Encryption key verification failed - incorrect key provided");
  // The key is stored only after it matches the commitment, and validate() checks the finished
  // context last.
  context.contentKey = std::move(*key);
  context.validate();
  return context;
}

TagFetcher embeddedTagFetcher(core::Array tags) {
  // The map is shared so that every copy of the fetcher serves the same records. The records are
  // moved out of the by-value array, and for a duplicate index the later record wins.
  auto byIndex = std::make_shared<std::map<uint64_t, core::Value>>();
  for (auto& record : tags) {
    if (!record.isObject()) continue;
    const core::Value& index = record.asObject().get("chunkIndex");
    if (index.isInt() && index.asInt() >= 0)
      (*byIndex)[static_cast<uint64_t>(index.asInt())] = std::move(record);
  }
  return [byIndex](uint64_t start, uint64_t count) {
    core::Array out;
    // The end saturates instead of wrapping: start = UINT64_MAX - 1 with count 5 gives end
    // UINT64_MAX rather than 3.
    uint64_t end = count > UINT64_MAX - start ? UINT64_MAX : start + count;
    for (auto it = byIndex->lower_bound(start); it != byIndex->end() && it->first < end; ++it)
      out.push_back(it->second);
    return out;
  };
}

}  // namespace ovd::crypto::e2ee
