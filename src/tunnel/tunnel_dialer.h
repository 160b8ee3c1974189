// Dialers: how every relay connection and latency probe is opened —
// directly, through a SOCKS5 proxy (RFC 1928 with RFC 1929 username and
// password) or through an HTTP CONNECT proxy. Relay transports open raw
// sockets, so the proxy environment of the HTTP client never reaches them by
// itself; the dialer carries the proxy to them.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tunnel/tcp_socket.h"
#include "tunnel/tunnel_client.h"
#include "tunnel/tunnel_ssl_context.h"
#include "util/proxy.h"

namespace ovd::tunnel {

struct TunnelTLSStream;

// The variable naming a SOCKS5 proxy ("host:port") for tunnel connections
// when no proxy is configured otherwise.
inline constexpr const char* SOCKS5_ENV_VAR = "OVD_TUNNEL_SOCKS5";

// Called once with the connected stream, or with the error (core::ConnectionError
// kinds for network failures) and a null stream.
using StreamCallback = std::function<void(std::exception_ptr error, std::shared_ptr<TunnelTLSStream> stream)>;

// Dialers are immutable once built and safe to use from several threads.
// They are always held by std::shared_ptr (asynchronous opens keep theirs alive).
class TunnelDialer : public std::enable_shared_from_this<TunnelDialer> {
 public:
  virtual ~TunnelDialer() = default;

  // A connected blocking TCP socket to host:port; connecting (and any proxy
  // handshake) is bounded by `timeout`, which stays set on the socket as its
  // read and write timeout.
  // Throws core::ConnectionError for network and proxy failures and
  // std::invalid_argument for a destination or credentials the proxy
  // protocol cannot carry.
  virtual TcpSocket dial(const std::string& host, int port, std::chrono::milliseconds timeout) const = 0;

  // Asynchronous: a TLS stream to host:port on `loop`, verified with
  // `context` for `serverName`; the whole of it bounded by `timeout`.
  // `done` runs on the loop's thread. The loop must keep running until then
  // (a proxied dial holds work on it while it runs on a worker thread).
  virtual void openStream(EventLoop& loop, const std::string& host, int port,
                          std::shared_ptr<TunnelSSLContext::Context> context, const std::string& serverName,
                          std::chrono::milliseconds timeout, StreamCallback done) const = 0;

  // Milliseconds to open a TCP connection to host:port (for proxies
  // including the handshake), or absent when that fails with a network
  // error (logged at debug level). Other errors pass on.
  virtual std::optional<double> measureLatency(
      const std::string& host, int port = 443,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The proxy URL without the password, or absent for direct connections.
  virtual std::optional<std::string> displayURL() const { return std::nullopt; }

  // How much a measured latency of `type` counts in the race: 2.0 for bore
  // (a bore share opens a relay connection per request), else 1.0.
  double latencyWeightOf(std::string_view type) const;
  // Whether `type` only wins when nothing else is reachable through this dialer.
  bool isFallbackType(std::string_view type) const;

 protected:
  std::map<std::string, double, std::less<>> tunnelTypeWeights_{{"bore", 2.0}};
  std::set<std::string, std::less<>> fallbackTunnelTypes_;
};

// Connects straight to the host.
class DirectTunnelDialer : public TunnelDialer {
 public:
  TcpSocket dial(const std::string& host, int port, std::chrono::milliseconds timeout) const override;
  void openStream(EventLoop& loop, const std::string& host, int port,
                  std::shared_ptr<TunnelSSLContext::Context> context, const std::string& serverName,
                  std::chrono::milliseconds timeout, StreamCallback done) const override;
};

// Where a proxy is and who we are to it. The password is never shown.
struct ProxyEndpoint {
  std::string scheme;  // for display: "socks5", "socks5h" or "http"
  std::string host;
  int port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The part every proxy dialer shares: hosts excluded by NO_PROXY are dialled
// directly; others through a TCP connection to the proxy and the kind's handshake.
class ProxyTunnelDialer : public TunnelDialer {
 public:
  explicit ProxyTunnelDialer(ProxyEndpoint proxy) : proxy_(std::move(proxy)) {}

  TcpSocket dial(const std::string& host, int port, std::chrono::milliseconds timeout) const override;
  // dial() on a worker thread, then the TLS handshake on the loop.
  void openStream(EventLoop& loop, const std::string& host, int port,
                  std::shared_ptr<TunnelSSLContext::Context> context, const std::string& serverName,
                  std::chrono::milliseconds timeout, StreamCallback done) const override;
  // "{scheme}://{username}@{host}:{port}", or without "{username}@" when none is set.
  std::optional<std::string> displayURL() const override;
  const ProxyEndpoint& proxy() const { return proxy_; }

 protected:
  // Asks the proxy, over the connected `socket`, to connect to host:port.
  // Every read is exact, so the socket then carries the relay's bytes only.
  virtual void handshake(TcpSocket& socket, const std::string& host, int port) const = 0;
  // Throws std::invalid_argument for a destination the protocol cannot
  // carry, before anything is sent; the default accepts every host.
  virtual void checkDestination(const std::string& host) const;

  ProxyEndpoint proxy_;
};

// SOCKS5 (RFC 1928), with username and password authentication (RFC 1929)
// when a username is set. The destination always travels as a name, so the
// proxy resolves the relay's name.
class Socks5TunnelDialer : public ProxyTunnelDialer {
 public:
  using ProxyTunnelDialer::ProxyTunnelDialer;

 protected:
  void handshake(TcpSocket& socket, const std::string& host, int port) const override;
};

// HTTP CONNECT (RFC 9110, 9.3.6), with Basic proxy authorization when a
// username is set. Bore relays are a fallback through it: a reachable web
// relay wins over a faster bore relay.
class HTTPConnectTunnelDialer : public ProxyTunnelDialer {
 public:
  explicit HTTPConnectTunnelDialer(ProxyEndpoint proxy);

 protected:
  void handshake(TcpSocket& socket, const std::string& host, int port) const override;
  // Refuses control characters and blanks, which would let the host write
  // request lines of its own.
  void checkDestination(const std::string& host) const override;
};

// The dialer for a proxy setting: the proxy dialer for `proxy` when given;
// else the SOCKS5 dialer OVD_TUNNEL_SOCKS5 names, when it holds a valid
// "host:port"; else the direct dialer. Throws std::invalid_argument for an
// HTTPS (TLS-to-proxy) proxy or a proxy type that is neither SOCKS5 nor HTTP.
std::shared_ptr<TunnelDialer> dialerForProxy(const std::optional<util::ProxyConfig>& proxy);

// The SOCKS5 dialer of OVD_TUNNEL_SOCKS5 (scheme "socks5h", no credentials);
// absent when the variable is empty, or invalid (no ":", or a port that is not
// all digits), which logs "Ignoring invalid OVD_TUNNEL_SOCKS5 value: {value}".
std::shared_ptr<TunnelDialer> socks5DialerFromEnv();

// Whether NO_PROXY (or no_proxy) excludes `host` from proxying: "*", or an
// entry equal to the host or to one of its parent domains, compared by whole
// labels ("example.com" covers "a.example.com", never "badexample.com"); a
// leading "." or "*." and a ":port" of an entry are ignored.
bool proxyBypassed(const std::string& host);

// Runs the TLS handshake over an already connected `socket` on `loop`
// (for example a pre-connected relay socket), bounded by `timeout`; `done`
// runs on the loop's thread.
void openStreamOver(EventLoop& loop, TcpSocket socket, std::shared_ptr<TunnelSSLContext::Context> context,
                    const std::string& serverName, std::chrono::milliseconds timeout, StreamCallback done);

}  // namespace ovd::tunnel
