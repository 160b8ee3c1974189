/*
 * Builds the share server's TLS identity and sorts incoming connections. create() checks that the
 * crypto backend can issue certificates, issues a self-signed one and constructs the identity. The
 * constructor loads a TLSServerContext, wipes the key text and records the SHA-256 fingerprint of
 * the certificate's DER form. accept() peeks at one byte within the probe time-out and passes only
 * handshake connections to wrap(), which builds a TLSTransport over the one shared context.
 */
#include "server/direct_tls_identity.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/env.h"
#include "core/logging.h"
#include "crypto/crypto_interface.h"
#include "crypto/digest.h"
#include "http/errors.h"
#include "http/tls_transport.h"
#include "http/transport.h"

namespace ovd::server {

namespace {

const core::Logger& logger() {
  static const core::Logger log = core::getLogger("ovd.server");
  return log;
}

constexpr int64_t MAX_PROBE_TIMEOUT_SECONDS = 3600;

void wipe(std::string& secret) {
  // explicit_bzero zeroes the key bytes in a way the compiler may not drop, before clear() empties
  // the string.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

std::chrono::seconds DirectTLSIdentity::probeTimeoutFromEnv() {
  int64_t seconds =
      core::getEnv("DIRECT_TLS_PROBE_TIMEOUT_SECONDS", static_cast<int64_t>(DEFAULT_PROBE_TIMEOUT_SECONDS));
  // Zero or negative values fall back to 10 s, and large ones are capped: 99999999 gives 3600.
  if (seconds < 1) seconds = DEFAULT_PROBE_TIMEOUT_SECONDS;
  return std::chrono::seconds(std::min(seconds, MAX_PROBE_TIMEOUT_SECONDS));
}

std::shared_ptr<DirectTLSIdentity> DirectTLSIdentity::create() {
  crypto::CryptoInterface crypto;
  auto unavailable = [&] {
    logger().info("Direct TLS unavailable: crypto backend {} cannot issue certificates",
                  crypto.getBackendName());
    return std::shared_ptr<DirectTLSIdentity>();
  };
  // Checking up front lets a backend without certificate issuance yield nullptr after an info
  // line, instead of an exception.
  if (!crypto.backend().canIssueCertificates()) return unavailable();
  std::pair<std::string, std::string> pems;
  try {
    pems = crypto->generateSelfSignedCertificate(std::string(COMMON_NAME));
  } catch (const crypto::UnsupportedOperationError&) {
    return unavailable();
  }
  try {
    return std::make_shared<DirectTLSIdentity>(pems.first, pems.second, probeTimeoutFromEnv());
  } catch (const std::exception& e) {
    // Sharing goes on without it: direct connections stay plain HTTP.
    wipe(pems.second);
    logger().warning("Direct TLS unavailable: {}", e.what());
    return nullptr;
  }
}

DirectTLSIdentity::DirectTLSIdentity(const std::string& certificatePem, std::string& privateKeyPem,
                                     std::chrono::milliseconds probeTimeout)
    : probeTimeout_(probeTimeout) {
  try {
    context_ = std::make_unique<http::TLSServerContext>(certificatePem, privateKeyPem);
  } catch (...) {
    // The key text is wiped whether loading succeeds or throws, and the error then reaches
    // create().
    wipe(privateKeyPem);
    throw;
  }
  wipe(privateKeyPem);
  // The fingerprint comes from the loaded context's DER, so it matches the certificate the
  // handshake presents.
  fingerprint_ = crypto::sha256Hex(context_->certificateDer());
}

DirectTLSIdentity::~DirectTLSIdentity() = default;

std::unique_ptr<http::Transport> DirectTLSIdentity::accept(http::SocketTransport& connection) const {
  unsigned char first = 0;
  size_t n = 0;
  try {
    // peek leaves the byte in the socket, so a plain HTTP request can still be read whole
    // afterwards.
    n = connection.peek(&first, 1, probeTimeout_);
  } catch (const http::ReadTimeout&) {
    throw http::ReadTimeout("Neither a request nor a TLS handshake within the probe time-out");
  }
  // n == 0 means the peer closed without sending anything. Such a connection is handed back as
  // plain, and reading it ends the connection.
  if (n == 0 || !isHandshake(first)) return nullptr;
  return wrap(connection);
}

std::unique_ptr<http::Transport> DirectTLSIdentity::wrap(http::SocketTransport& connection) const {
  return std::make_unique<http::TLSTransport>(connection, *context_, probeTimeout_);
}

}  // namespace ovd::server
