// What a recipient of an encrypted share decrypts: WebRTC frames and the
// bare ciphertext of HTTP downloads (with tags from the sender or from an
// uploaded share's page), and the data embedded in that page. The first input
// byte picks the form; the rest is either the raw stream or the choices of a
// round trip:
//  - raw bytes only ever fail with CryptoError;
//  - content the sender's encryptor sealed, cut into any pieces and resumed
//    at any offset, decrypts to exactly the plaintext;
//  - one changed byte in that stream makes decryption fail, never yield
//    other plaintext.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "crypto/e2ee.h"
#include "crypto/e2ee_upload.h"
#include "crypto/signing.h"
#include "fuzz/fuzz_check.h"

using namespace ovd;
using namespace ovd::crypto;
using namespace ovd::crypto::e2ee;

namespace {

const std::string KEY(32, '\x4b');
const std::string NONCE_BASE = "nonce-base-1";  // 12 bytes

e2ee::E2EEContext context(std::string fileName, int64_t fileSize, uint64_t chunkSize) {
  e2ee::E2EEContext c;
  c.contentKey = KEY;
  c.nonceBase = NONCE_BASE;
  c.fileName = std::move(fileName);
  c.fileSize = fileSize;
  c.chunkSize = chunkSize;
  return c;
}

// Feeds `stream` in pieces; the plaintext, or nothing when decryption failed.
template <class Decryptor>
std::optional<std::string> decryptInPieces(Decryptor& decryptor, std::string_view stream, uint64_t splitSeed) {
  std::string out;
  try {
    for (std::string_view piece : fuzz::splitIntoPieces(stream, splitSeed, 96)) out += decryptor.processChunk(piece);
    out += decryptor.flush();
  } catch (const CryptoError&) {
    return std::nullopt;
  }
  return out;
}

// Changes one byte of `stream` when the fuzzer asks for it.
bool maybeCorrupt(std::string& stream, FuzzedDataProvider& choices) {
  if (stream.empty() || !choices.ConsumeBool()) return false;
  size_t at = choices.ConsumeIntegralInRange<size_t>(0, stream.size() - 1);
  stream[at] = static_cast<char>(stream[at] ^ choices.ConsumeIntegralInRange<uint8_t>(1, 255));
  return true;
}

void rawWebRTC(FuzzedDataProvider& input) {
  WebRTCStreamDecryptor decryptor(context("f", UNKNOWN_FILE_SIZE, 64));
  uint64_t splitSeed = input.ConsumeIntegral<uint64_t>();
  std::string stream = input.ConsumeRemainingBytesAsString();
  auto plain = decryptInPieces(decryptor, stream, splitSeed);
  if (plain) FUZZ_CHECK(plain->size() <= stream.size());
}

void roundTripWebRTC(FuzzedDataProvider& input) {
  std::string name = input.ConsumeRandomLengthString(32);
  int64_t fileSize = input.ConsumeIntegralInRange<int64_t>(-1, 1 << 20);
  uint64_t start = input.ConsumeBool() ? input.ConsumeIntegral<uint32_t>() : 0;
  WebRTCStreamEncryptor encryptor(KEY, NONCE_BASE, name, fileSize, start);
  std::string stream, plaintext;
  size_t chunks = input.ConsumeIntegralInRange<size_t>(0, 8);
  try {
    for (size_t i = 0; i < chunks; ++i) {
      std::string piece = input.ConsumeRandomLengthString(200);
      stream += encryptor.processChunk(piece);
      plaintext += piece;
    }
  } catch (const CryptoError&) {
    return;  // the index ran past the last one a nonce can carry
  }
  bool corrupted = maybeCorrupt(stream, input);
  WebRTCStreamDecryptor decryptor(context(name, fileSize, 64));
  auto decrypted = decryptInPieces(decryptor, stream, input.ConsumeIntegral<uint64_t>());
  if (corrupted) {
    FUZZ_CHECK(!decrypted);
  } else {
    FUZZ_CHECK(decrypted && *decrypted == plaintext);
  }
}

// Tag records from the fuzzer for raw ciphertext: malformed records must be
// skipped or refused, never crash the decryptor.
void rawHTTP(FuzzedDataProvider& input) {
  uint64_t chunkSize = input.ConsumeIntegralInRange<uint64_t>(1, 64);
  uint64_t resume = input.ConsumeIntegralInRange<uint64_t>(0, 1 << 16);
  std::string tagText = input.ConsumeRandomLengthString(512);
  core::Array records;
  try {
    core::Value parsed = core::parseJSON(tagText);
    if (parsed.isArray()) records = parsed.asArray();
  } catch (const core::JSONError&) {
  }
  TagFetcher fetcher = input.ConsumeBool() ? embeddedTagFetcher(records)
                                           : TagFetcher([records](uint64_t, uint64_t) { return records; });
  HTTPStreamDecryptor decryptor(context("f", UNKNOWN_FILE_SIZE, chunkSize), resume, fetcher);
  uint64_t splitSeed = input.ConsumeIntegral<uint64_t>();
  std::string stream = input.ConsumeRemainingBytesAsString();
  auto plain = decryptInPieces(decryptor, stream, splitSeed);
  if (plain) FUZZ_CHECK(plain->size() <= stream.size());
}

void roundTripHTTP(FuzzedDataProvider& input) {
  uint64_t chunkSize = input.ConsumeIntegralInRange<uint64_t>(1, 48);
  std::string name = input.ConsumeRandomLengthString(32);
  std::string plaintext = input.ConsumeRandomLengthString(600);
  int64_t fileSize = input.ConsumeBool() ? static_cast<int64_t>(plaintext.size()) : UNKNOWN_FILE_SIZE;
  UploadStreamEncryptor encryptor(KEY, NONCE_BASE, name, fileSize, chunkSize);
  std::string ciphertext;
  for (size_t at = 0; at < plaintext.size(); at += chunkSize)
    ciphertext += encryptor.encryptChunk(std::string_view(plaintext).substr(at, chunkSize));
  FUZZ_CHECK(ciphertext.size() == plaintext.size());

  // A resumed download asks from the start of the chunk holding the offset.
  uint64_t resume = input.ConsumeIntegralInRange<uint64_t>(0, plaintext.size());
  uint64_t aligned = resume - resume % chunkSize;
  std::string stream = ciphertext.substr(aligned);
  bool corrupted = maybeCorrupt(stream, input);
  core::Array tags = encryptor.tags();
  TagFetcher fetcher = input.ConsumeBool() ? embeddedTagFetcher(tags)
                                           : TagFetcher([tags](uint64_t start, uint64_t count) {
                                               core::Array out;
                                               for (const auto& t : tags) {
                                                 uint64_t i = static_cast<uint64_t>(t.asObject().get("chunkIndex").asInt());
                                                 if (i >= start && i - start < count) out.push_back(t);
                                               }
                                               return out;
                                             });
  HTTPStreamDecryptor decryptor(context(name, fileSize, chunkSize), resume, fetcher);
  auto decrypted = decryptInPieces(decryptor, stream, input.ConsumeIntegral<uint64_t>());
  if (corrupted) {
    FUZZ_CHECK(!decrypted);
  } else {
    FUZZ_CHECK(decrypted && *decrypted == plaintext.substr(resume));
  }
}

// An uploaded share's page: never throws on malformed input; what it yields
// builds a context or fails with CryptoError. Data written by the encoder
// reads back unchanged.
void embeddedPage(FuzzedDataProvider& input) {
  bool roundTrip = input.ConsumeBool();
  if (roundTrip) {
    std::string fileName = input.ConsumeRandomLengthString(40);
    core::Object manifest{{"fileName", fileName},
                          {"chunkSize", input.ConsumeIntegralInRange<int64_t>(-2, 1 << 20)}};
    core::Array tags;
    for (size_t i = input.ConsumeIntegralInRange<size_t>(0, 4); i > 0; --i)
      tags.push_back(core::Object{{"chunkIndex", input.ConsumeIntegral<int32_t>()},
                                  {"tag", base64Encode(input.ConsumeBytesAsString(16))}});
    std::string nonceBase = input.ConsumeBytesAsString(12);
    std::string commitment = input.ConsumeBytesAsString(32);
    std::string page = "<script>const EMBEDDED_E2EE_DATA = \"" +
                       encodeEmbeddedE2EEData(manifest, tags, nonceBase, commitment) + "\";</script>";
    auto data = parseEmbeddedE2EEData(page);
    FUZZ_CHECK(data);
    // A name that is not UTF-8 is written with replacement characters.
    if (core::isValidUtf8(fileName)) FUZZ_CHECK(data->manifest == manifest);
    FUZZ_CHECK(data->tags == tags);
    FUZZ_CHECK(data->nonceBase.value_or("") == nonceBase && data->commitment.value_or("") == commitment);
    return;
  }
  std::string key = input.ConsumeRandomLengthString(64);
  std::string page = input.ConsumeRemainingBytesAsString();
  auto data = parseEmbeddedE2EEData(page);
  if (!data) return;
  try {
    E2EEContext c = buildUploadContext(*data, key, "http://127.0.0.1:1/x");
    FUZZ_CHECK(c.contentKey.size() == 32 && c.nonceBase.size() == 12);
    HTTPStreamDecryptor decryptor(c, 0, embeddedTagFetcher(data->tags));
    (void)decryptor;
  } catch (const CryptoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: rawWebRTC(input); break;
    case 1: roundTripWebRTC(input); break;
    case 2: rawHTTP(input); break;
    case 3: roundTripHTTP(input); break;
    default: embeddedPage(input); break;
  }
  return 0;
}
