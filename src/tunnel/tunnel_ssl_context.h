// The TLS context relay connections verify their peer with, and a blocking
// TLS connection over a connected socket.
//
// Verification is always on: the platform's trust store plus every CA bundle
// named by SSL_CERT_FILE, REQUESTS_CA_BUNDLE and CURL_CA_BUNDLE (a directory
// is loaded as a CA directory), so a TLS-intercepting proxy that the
// environment trusts for API calls is trusted for tunnels too.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tcp_socket.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace ovd::tunnel {

// The environment variables whose CA bundles a new context trusts, in order.
inline constexpr std::array<std::string_view, 3> CA_BUNDLE_ENV_VARS{"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE",
                                                                    "CURL_CA_BUNDLE"};

// A TLS version a context can be pinned to (used as both minimum and maximum).
enum class TLSVersion { TLS1_2, TLS1_3 };

class TunnelSSLContext {
 public:
  using Context = boost::asio::ssl::context;

  // A new client context: peer and host-name verification on, the platform
  // trust store and the CA bundles of CA_BUNDLE_ENV_VARS (each distinct value
  // once; one that cannot be loaded is logged and skipped), optionally pinned
  // to one TLS version.
  static std::shared_ptr<Context> create(std::optional<TLSVersion> pin = std::nullopt);
  // The process-wide context for `pin`, built on first request under a lock
  // and returned without locking afterwards. Safe to share across threads
  // and connections; lives for the whole process.
  static std::shared_ptr<Context> shared(std::optional<TLSVersion> pin = std::nullopt);
  // Builds the unpinned shared context on a background thread, so that the
  // first relay connection does not pay for loading the trust store.
  static void warm();

  // Prepares a client connection of a context from this class: sends
  // `serverName` as SNI (unless it is an IP address) and makes the
  // handshake fail unless the certificate names it.
  static void configureClient(ssl_st* ssl, const std::string& serverName);
};

// A blocking TLS connection over an owned TCP socket. Move-only; not safe for
// concurrent use from several threads.
class TLSConnection : public ByteStream {
 public:
  // Runs the handshake over `socket` with `context` for `serverName`,
  // bounded by `timeout`, which also bounds every later read and write.
  // Throws core::ConnectionError (SocketTimeoutError for the timeout) with
  // the verification failure or handshake error; the socket is closed then.
  static TLSConnection connect(TcpSocket socket, std::shared_ptr<TunnelSSLContext::Context> context,
                               const std::string& serverName, std::chrono::milliseconds timeout);

  TLSConnection(TLSConnection&& other) noexcept;
  TLSConnection& operator=(TLSConnection&& other) noexcept;
  TLSConnection(const TLSConnection&) = delete;
  TLSConnection& operator=(const TLSConnection&) = delete;
  // Sends close_notify (without waiting for the peer's) and closes the socket.
  ~TLSConnection() override;

  size_t readSome(char* buffer, size_t size) override;
  void writeAll(std::string_view data) override;
  // The negotiated protocol, e.g. "TLSv1.3".
  std::string protocolVersion() const;
  TcpSocket& socket() { return socket_; }

 private:
  TLSConnection() = default;
  void reset();

  std::shared_ptr<TunnelSSLContext::Context> context_;  // must outlive ssl_
  TcpSocket socket_;
  ssl_st* ssl_ = nullptr;
};

}  // namespace ovd::tunnel
