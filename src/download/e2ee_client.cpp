/*
 * Talks to a share's E2EE endpoints over the downloader's HTTP session, with the headers given at
 * construction on every request. For shares served by the program, checkManifest and
 * performKeyExchange obtain the content key and nonce base through an RSA exchange; for uploaded
 * shares, buildE2EEContext instead reads the embedded data from the share's page. buildE2EEContext
 * must run before createHTTPDecryptor, since the tags it stores decide whether decryptors take
 * tags from the page or fetch them in batches from "/e2ee/tags".
 */
#include "download/e2ee_client.h"

#include "console/i18n.h"
#include "core/json.h"
#include "core/logging.h"
#include "crypto/crypto_interface.h"
#include "crypto/e2ee_upload.h"
#include "crypto/signing.h"

namespace ovd::download {

namespace e2ee = crypto::e2ee;
using namespace std::chrono_literals;

namespace {

// Function-local static, so the logger is created once, on first use.
const core::Logger& log() {
  static const core::Logger logger = core::getLogger("ovd.download.e2ee");
  return logger;
}

// Yields a value only when the body parses and its top level is an object; parse exceptions are
// swallowed, so a malformed reply reads the same as an absent one.
std::optional<core::Object> parseObject(const std::string& body) {
  try {
    auto value = core::parseJSON(body);
    if (value.isObject()) return value.asObject();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A missing key, a non-string value and an empty string are all treated as absent, so required
// fields that arrive empty fail like missing ones.
std::optional<std::string> stringField(const core::Object& object, std::string_view key) {
  const core::Value* v = object.find(key);
  if (!v || !v->isString() || v->asString().empty()) return std::nullopt;
  return v->asString();
}

}  // namespace

E2EEClient::E2EEClient(util::HTTPSession& session, util::HTTPHeaders headers)
    : session_(session), headers_(std::move(headers)) {}

// The same timeout bounds both connecting and the whole request, and the reply body is capped at 8
// MiB.
util::HTTPResponse E2EEClient::get(const std::string& url, std::chrono::milliseconds timeout) {
  util::RequestOptions options;
  options.headers = headers_;
  options.totalTimeout = timeout;
  options.connectTimeout = timeout;
  options.maxBodySize = 8 * 1024 * 1024;
  return session_.request("GET", url, std::move(options));
}

std::optional<core::Object> E2EEClient::checkManifest(const std::string& baseURL, bool isUploadMode) {
  if (isUploadMode) return std::nullopt;  // uploaded shares carry their data in the page
  try {
    // Five seconds at most; any status other than 200, or a body that is not an object, means the
    // share is treated as unencrypted.
    auto response = get(baseURL + "/e2ee/manifest", 5s);
    if (response.status != 200) return std::nullopt;
    auto manifest = parseObject(response.body);
    if (!manifest) return std::nullopt;
    const core::Value* enabled = manifest->find("e2eeEnabled");
    if (!enabled || !enabled->isBool() || !enabled->asBool()) return std::nullopt;
    return manifest;
  } catch (const core::OvdError& e) {
    log().debug("No E2EE manifest: {}", e.what());
    return std::nullopt;
  }
}

e2ee::E2EEContext E2EEClient::performKeyExchange(const std::string& baseURL, const core::Object& manifest) {
  crypto::CryptoInterface crypto;
  // A fresh key pair per exchange: only the public half is sent, and the server wraps the content
  // key and nonce base with it.
  auto [privateKey, publicKey] = crypto->generateRSAKeyPair(2048);
  util::RequestOptions options;
  options.headers = headers_;
  options.headers.set("Content-Type", "application/json");
  options.body = core::dumpJSON(core::Object{{"publicKey", crypto->serializeRSAPublicKey(publicKey)}});
  options.totalTimeout = 10s;
  options.connectTimeout = 10s;
  // The init reply is capped at 1 MiB.
  options.maxBodySize = 1024 * 1024;
  auto response = session_.request("POST", baseURL + "/e2ee/init", std::move(options));
  if (response.status != 200)
    throw crypto::CryptoError(console::_f("E2EE key exchange failed: HTTP {}", response.status));
  auto reply = parseObject(response.body);
  std::optional<std::string> wrappedKey, wrappedNonce, commitment;
  if (reply) {
    wrappedKey = stringField(*reply, "wrappedContentKey");
    wrappedNonce = stringField(*reply, "nonceBase");
    commitment = stringField(*reply, "commitment");
  }
  // A reply that is not an object gives the same error as one lacking any of the three fields.
  if (!wrappedKey || !wrappedNonce || !commitment)
    throw crypto::CryptoError("E2EE init response missing required fields");

  e2ee::E2EEContext context;
  context.contentKey = crypto->decryptRSAOAEP(privateKey, crypto::base64Decode(*wrappedKey));
  context.nonceBase = crypto->decryptRSAOAEP(privateKey, crypto::base64Decode(*wrappedNonce));
  context.fileName = stringField(manifest, "fileName").value_or("");
  const core::Value* size = manifest.find("fileSize");
  // A missing or non-integer fileSize becomes UNKNOWN_FILE_SIZE, while chunkSize is mandatory and
  // checked to be at least 1 before the cast to unsigned, so a negative value cannot wrap.
  context.fileSize = size && size->isInt() ? size->asInt() : e2ee::UNKNOWN_FILE_SIZE;
  const core::Value* chunk = manifest.find("chunkSize");
  if (!chunk || !chunk->isInt() || chunk->asInt() < 1)
    throw crypto::CryptoError("E2EE manifest has no valid chunkSize");
  context.chunkSize = static_cast<uint64_t>(chunk->asInt());
  context.baseURL = baseURL;
  context.validate();
  // The commitment binds the content key to the chunk size, file size and name, so a manifest
  // altered in transit fails here even after the key was decrypted.
  if (!e2ee::verifyKeyCommitment(crypto::base64Decode(*commitment), context.contentKey, context.chunkSize,
                                 context.fileSize, context.fileName))
    throw crypto::CryptoError(console::_("E2EE commitment verification failed - possible MITM attack"));
  return context;
}

std::optional<e2ee::E2EEContext> E2EEClient::buildE2EEContext(const std::string& baseURL, bool isUploadMode,
                                                              const std::optional<std::string>& contentKey) {
  // A failed page fetch or a page without embedded data returns absent before the key is demanded,
  // so a missing key is only an error for a page that is actually encrypted.
  if (isUploadMode) {
    // The service's page carries manifest, tags, nonce base and commitment.
    std::optional<e2ee::EmbeddedE2EEData> embedded;
    try {
      auto page = get(baseURL, 10s);
      if (page.status == 200) embedded = e2ee::parseEmbeddedE2EEData(page.body);
    } catch (const core::OvdError& e) {
      log().debug("No embedded E2EE data: {}", e.what());
    }
    if (!embedded) return std::nullopt;
    if (!contentKey || contentKey->empty()) throw crypto::CryptoError("contentKey is required for upload mode");
    // The raw key bytes are base64-encoded again because buildUploadContext takes the encoded
    // form.
    auto context = e2ee::buildUploadContext(*embedded, crypto::base64Encode(*contentKey), baseURL);
    // Tags are stored only after the context was built, so a throwing buildUploadContext leaves
    // none behind.
    embeddedTags_ = embedded->tags;
    return context;
  }
  auto manifest = checkManifest(baseURL, false);
  if (!manifest) return std::nullopt;
  return performKeyExchange(baseURL, *manifest);
}

std::unique_ptr<e2ee::HTTPStreamDecryptor> E2EEClient::createHTTPDecryptor(const e2ee::E2EEContext& context,
                                                                          uint64_t resumePosition) {
  // With embedded tags, no tag requests are made at all.
  if (embeddedTags_)
    return std::make_unique<e2ee::HTTPStreamDecryptor>(context, resumePosition,
                                                       e2ee::embeddedTagFetcher(*embeddedTags_));
  // The base address is copied into the fetcher, but the fetcher also captures this client, which
  // must therefore outlive the decryptor.
  std::string base = context.baseURL;
  return std::make_unique<e2ee::HTTPStreamDecryptor>(
      context, resumePosition, [this, base](uint64_t start, uint64_t count) { return fetchTags(base, start, count); });
}

std::unique_ptr<e2ee::WebRTCStreamDecryptor> E2EEClient::createWebRTCDecryptor(const e2ee::E2EEContext& context) {
  return std::make_unique<e2ee::WebRTCStreamDecryptor>(context);
}

core::Array E2EEClient::fetchTags(const std::string& baseURL, uint64_t startChunk, uint64_t count) {
  auto response =
      get(baseURL + "/e2ee/tags?start=" + std::to_string(startChunk) + "&count=" + std::to_string(count), 10s);
  if (response.status != 200)
    throw crypto::CryptoError("Failed to fetch E2EE tags: HTTP " + std::to_string(response.status));
  auto reply = parseObject(response.body);
  // Both an unparseable reply and a "tags" value that is not an array end in the malformed-answer
  // error.
  const core::Value* tags = reply ? reply->find("tags") : nullptr;
  if (!tags || !tags->isArray()) throw crypto::CryptoError("Failed to fetch E2EE tags: malformed answer");
  return tags->asArray();
}

}  // namespace ovd::download
