// The bore tunnel client: one TLS control connection to the relay's control
// host "0.{domain}" keeps a public port; for every public connection the
// relay announces, a TLS data connection claims it and its bytes are copied
// to and from the share server on 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"
#include "tunnel/tunnel_client.h"

namespace boost::asio::ssl {
class context;
}

namespace ovd::tunnel {

// Opens a connected, blocking TCP socket to host:port within the time-out
// (directly or through a proxy) and returns its descriptor; throws
// core::ConnectionError on failure.
using BoreDialFunction = std::function<int(const std::string& host, int port, std::chrono::seconds timeout)>;

// The control connection was silent for longer than the idle time-out.
class ControlConnectionStaleError : public core::ConnectionError {
 public:
  using core::ConnectionError::ConnectionError;
};

struct BoreClientOptions {
  std::string localHost = "127.0.0.1";
  int localPort = 0;          // the share server
  std::string remoteHost;     // the relay domain
  int controlPort = 443;      // of "0.{remoteHost}"
  int requestedPort = 0;      // 0: the relay chooses
  std::optional<std::string> secret;  // the token; absent: BORE_SECRET, else none
  TokenProvider tokenProvider;        // fresh tokens for reconnects (may be empty)
  BoreDialFunction dial;              // default: a direct TCP connection
  // The verifying client context relay connections use; default: the
  // shared tunnel context (TunnelSSLContext::shared()).
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Longest silence accepted on the control connection once listening;
  // default BORE_CONTROL_IDLE_TIMEOUT (90 s); 0 disables the limit.
  std::optional<std::chrono::milliseconds> controlIdleTimeout;
  std::chrono::milliseconds networkTimeout{60000};
  std::chrono::milliseconds localConnectRetryTimeout{5000};
  std::chrono::milliseconds localConnectRetryInterval{100};
};

class BoreClient : public TunnelClient, public std::enable_shared_from_this<BoreClient> {
 public:
  explicit BoreClient(BoreClientOptions options);
  ~BoreClient() override;

  void connect(EventLoop& loop, ConnectCallback done) override;
  void listen(EventLoop& loop, DoneCallback done) override;
  void stop() override;
  void shutdown(EventLoop& loop, DoneCallback done) override;
  // "https://{remotePort}.{remoteHost}/" once a port is assigned.
  std::optional<std::string> getTunnelURL() const override;

  // A TCP connection already open to the control host, used (once) by the
  // next connect instead of dialling. The client owns the descriptor.
  void injectPreTcpSocket(int fd);
  const std::string& controlHost() const;

  // A TCP connection through `dial` (default direct), or -1 on any failure
  // (logged at debug level).
  static int openTcpConnectionBlocking(const std::string& host, int port, const BoreDialFunction& dial = nullptr,
                                       std::chrono::seconds timeout = std::chrono::seconds(60));
  // A direct TCP connection to the first address of `host` that answers (connectTCP).
  static int directDial(const std::string& host, int port, std::chrono::seconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ovd::tunnel
