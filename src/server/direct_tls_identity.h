// The share server's own TLS identity: a self-signed certificate made when
// the server is created, so that the share port accepts direct TLS
// connections (peer-to-peer downloaders, who pin the certificate's
// fingerprint) next to plain HTTP. Each connection is told apart by its
// first byte.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace ovd::http {
class SocketTransport;
class Transport;
class TLSServerContext;
}  // namespace ovd::http

namespace ovd::server {

class DirectTLSIdentity {
 public:
  static constexpr std::string_view COMMON_NAME = "Ovidrop direct";
  // The first byte of every TLS connection (a handshake record).
  static constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;
  static constexpr int DEFAULT_PROBE_TIMEOUT_SECONDS = 10;

  // Issues a fresh self-signed certificate and key for COMMON_NAME; both stay
  // in memory. Returns nullptr, after an info line, when the crypto backend
  // cannot issue certificates (direct connections then stay plain HTTP).
  // Reads DIRECT_TLS_PROBE_TIMEOUT_SECONDS.
  static std::shared_ptr<DirectTLSIdentity> create();

  // DIRECT_TLS_PROBE_TIMEOUT_SECONDS in whole seconds; unset, malformed or
  // below 1 gives the default, and values are capped at one hour.
  static std::chrono::seconds probeTimeoutFromEnv();

  // An identity from the given PEM texts (throws core::OvdError when they do
  // not load). The private key text is wiped from `privateKeyPem`.
  DirectTLSIdentity(const std::string& certificatePem, std::string& privateKeyPem,
                    std::chrono::milliseconds probeTimeout);
  ~DirectTLSIdentity();
  DirectTLSIdentity(const DirectTLSIdentity&) = delete;
  DirectTLSIdentity& operator=(const DirectTLSIdentity&) = delete;

  // Lower-case hexadecimal SHA-256 of the certificate's DER form.
  const std::string& sha256Fingerprint() const { return fingerprint_; }
  // How long a new connection may take to send its first byte, and then to
  // complete a TLS handshake.
  std::chrono::milliseconds probeTimeout() const { return probeTimeout_; }

  // Whether a connection's first byte starts a TLS handshake.
  static bool isHandshake(unsigned char firstByte) { return firstByte == TLS_HANDSHAKE_RECORD; }

  // Looks at the first byte of `connection` without consuming it, waiting up
  // to the probe time-out. Not a handshake (or the end of the stream):
  // nullptr, the connection is plain HTTP. A handshake: the TLS session from
  // wrap(). Throws http::ReadTimeout when nothing came in time and
  // http::ClientDisconnected when the handshake fails; either way the caller
  // drops that connection only. Safe on many threads at once.
  std::unique_ptr<http::Transport> accept(http::SocketTransport& connection) const;
  // Runs the server side of a TLS handshake over `connection` within the
  // probe time-out and returns the session, which must be destroyed before
  // `connection`. Throws like accept().
  std::unique_ptr<http::Transport> wrap(http::SocketTransport& connection) const;

 private:
  std::unique_ptr<http::TLSServerContext> context_;
  std::string fingerprint_;
  std::chrono::milliseconds probeTimeout_;
};

}  // namespace ovd::server
