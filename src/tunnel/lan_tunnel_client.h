// The LAN tunnel: publishes the loopback share server on one directly
// reachable IPv4 address of this machine, on the same port number, and
// relays every accepted TCP connection to the share server.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "config/network_policy.h"
#include "tunnel/tunnel_client.h"

namespace ovd::tunnel {

class LoopEvent;
namespace detail {
class LANRelayServer;
}

// No usable local address can be chosen, or OVD_LAN_HOST holds an unusable value.
class LANTunnelConfigurationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class LANTunnelClient : public TunnelClient {
 public:
  // Address of the share server.
  static constexpr const char* LOOPBACK_HOST = "127.0.0.1";
  // Names the LAN address to publish.
  static constexpr const char* LAN_HOST_ENV = "OVD_LAN_HOST";
  // Destinations whose route reveals the default interface's address; a
  // datagram socket is only connected to them, no packet is sent.
  static constexpr std::array<const char*, 2> ROUTE_PROBES{"1.1.1.1", "8.8.8.8"};
  // How long a relay keeps retrying the share server, and the pause between tries.
  static constexpr std::chrono::milliseconds BACKEND_CONNECT_TIMEOUT{5000};
  static constexpr std::chrono::milliseconds BACKEND_CONNECT_RETRY_INTERVAL{50};
  // Largest read per relay step.
  static constexpr size_t RELAY_BUFFER_SIZE = 65536;

  // `localPort`: the share server's port on 127.0.0.1; the LAN listener asks
  // for the same port number.
  explicit LANTunnelClient(int localPort);
  // The listener and relays must have been closed by shutdown() before.
  ~LANTunnelClient() override;

  // The LAN address to publish, in normal text form: OVD_LAN_HOST when set
  // (validated: an IPv4 address that is not unspecified, loopback or
  // multicast; not checked against the interfaces), else the local address of
  // the default route, else the only usable interface address. Throws
  // LANTunnelConfigurationError when none can be chosen or several could.
  static std::string resolveLANHost();

  // Resolves the address when still unknown and starts the listener on
  // (address, requested port). A second connect on a listening client only
  // re-reports the port. Failures are logged, kept in lastConnectError() and
  // reported as false.
  void connect(EventLoop& loop, ConnectCallback done) override;
  // Marks the client running and waits for shutdown().
  void listen(EventLoop& loop, DoneCallback done) override;
  void stop() override;
  // Closes the listener, cancels every relay and calls `done` once all are closed.
  void shutdown(EventLoop& loop, DoneCallback done) override;
  // "http://{address}:{port}/" once the listener is up.
  std::optional<std::string> getTunnelURL() const override;

  // The direct network policy of a LAN share: no ICE servers, no port
  // mapping, the LAN address as the only direct host. Throws
  // std::runtime_error before the address is resolved.
  config::NetworkPolicy networkPolicy() const;

  int localPort() const { return localPort_; }
  bool running() const { return running_; }

 private:
  int localPort_;
  std::atomic<bool> running_{false};
  std::shared_ptr<detail::LANRelayServer> server_;  // the listener and its relays; loop thread only
  std::unique_ptr<LoopEvent> stopEvent_;            // loop thread only
};

}  // namespace ovd::tunnel
