// The receiving side of end-to-end encrypted shares over HTTP: learns whether
// a share is encrypted, obtains the content key through the RSA key exchange
// (checking the key commitment), and builds the decryptors the downloader
// feeds with ciphertext.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/value.h"
#include "crypto/e2ee.h"
#include "util/http_session.h"

namespace ovd::download {

class E2EEClient {
 public:
  // Requests go through `session` with `headers` (authentication, pickup
  // code, proof, User-Agent); the session must outlive the client.
  E2EEClient(util::HTTPSession& session, util::HTTPHeaders headers);

  // The manifest of an encrypted share; absent when the share is not
  // encrypted (404, another status, a network failure, "e2eeEnabled" not true).
  std::optional<core::Object> checkManifest(const std::string& baseURL, bool isUploadMode);
  // The key exchange with a fresh RSA-2048 key pair; throws CryptoError
  // "E2EE key exchange failed: HTTP {status}", "E2EE init response missing
  // required fields", "E2EE commitment verification failed - possible MITM attack".
  crypto::e2ee::E2EEContext performKeyExchange(const std::string& baseURL, const core::Object& manifest);
  // Absent when the share is not encrypted; uploaded shares need
  // `contentKey` (the raw 32 bytes), checked against the page's commitment.
  std::optional<crypto::e2ee::E2EEContext> buildE2EEContext(const std::string& baseURL, bool isUploadMode,
                                                            const std::optional<std::string>& contentKey);
  // A decryptor for ciphertext from `resumePosition` on; tags come from the
  // page of an uploaded share or, in batches, from "/e2ee/tags".
  std::unique_ptr<crypto::e2ee::HTTPStreamDecryptor> createHTTPDecryptor(const crypto::e2ee::E2EEContext& context,
                                                                        uint64_t resumePosition = 0);
  std::unique_ptr<crypto::e2ee::WebRTCStreamDecryptor> createWebRTCDecryptor(
      const crypto::e2ee::E2EEContext& context);
  // GET "/e2ee/tags"; throws CryptoError "Failed to fetch E2EE tags: HTTP {status}".
  core::Array fetchTags(const std::string& baseURL, uint64_t startChunk, uint64_t count);
  // The tags an uploaded share's page carried (set by buildE2EEContext).
  const std::optional<core::Array>& embeddedTags() const { return embeddedTags_; }
  void setEmbeddedTags(core::Array tags) { embeddedTags_ = std::move(tags); }

 private:
  util::HTTPResponse get(const std::string& url, std::chrono::milliseconds timeout);

  util::HTTPSession& session_;
  util::HTTPHeaders headers_;
  // Tags embedded in an uploaded share's page (then none are fetched).
  std::optional<core::Array> embeddedTags_;
};

}  // namespace ovd::download
