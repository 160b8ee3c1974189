#include "tunnel/lan_tunnel_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "console/i18n.h"
#include "core/env.h"
#include "core/logging.h"
#include "tunnel/loop_event.h"
#include "core/text.h"

namespace ovd::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel.lan");
  return logger;
}

// Usable for a LAN link: not unspecified, not loopback, not multicast.
// Private, public and link-local addresses all qualify.
bool isUsableLANAddress(in_addr address) {
  uint32_t a = ntohl(address.s_addr);
  return a != 0 && (a >> 24) != 127 && (a >> 28) != 0xE;
}

std::string addressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string validateConfiguredHost(const std::string& value) {
  const std::string quoted = "'" + value + "'";
  in_addr v4{};
  if (::inet_pton(AF_INET, value.c_str(), &v4) != 1) {
    in6_addr v6{};
    std::string withoutZone = value.substr(0, value.find('%'));
    if (::inet_pton(AF_INET6, withoutZone.c_str(), &v6) == 1) {
      throw LANTunnelConfigurationError(console::_f("{} currently supports IPv4 addresses only, got {}",
                                                    LANTunnelClient::LAN_HOST_ENV, quoted));
    }
    throw LANTunnelConfigurationError(
        console::_f("{} must be an IPv4 address, got {}", LANTunnelClient::LAN_HOST_ENV, quoted));
  }
  if (!isUsableLANAddress(v4)) {
    throw LANTunnelConfigurationError(console::_f(
        "{} must identify a non-loopback local IPv4 address, got {}", LANTunnelClient::LAN_HOST_ENV, quoted));
  }
  return addressText(v4);
}

// The local address the system would use towards a public address: the
// address of the default route. Connecting a datagram socket sends nothing.
std::optional<std::string> defaultRouteAddress() {
  for (const char* probe : LANTunnelClient::ROUTE_PROBES) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    ::inet_pton(AF_INET, probe, &target.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    ::close(fd);
    if (ok && isUsableLANAddress(local.sin_addr)) return addressText(local.sin_addr);
  }
  return std::nullopt;
}

// Usable IPv4 addresses of every interface, whether its link is up or not,
// in enumeration order without duplicates.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if (!isUsableLANAddress(address)) continue;
    std::string text = addressText(address);
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return found;
}

// Closes a relay socket so that the peer sees an orderly end of stream: the
// FIN goes after the data still queued, and input the peer sent but nobody
// read is discarded first, since closing with unread input makes the system
// send a reset that can destroy the data still in flight to the peer.
void closeGracefully(tcp::socket& socket) {
  if (!socket.is_open()) return;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.non_blocking(true, ignored);
  char scratch[4096];
  for (int i = 0; i < 64; ++i) {
    error_code ec;
    socket.read_some(asio::buffer(scratch), ec);
    if (ec) break;
  }
  socket.close(ignored);
}

}  // namespace

// ---- relay of one accepted connection ----

namespace detail {

class LANRelayServer;

class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(std::shared_ptr<LANRelayServer> server, tcp::socket client, int localPort);
  void start();
  // Cancels whatever the relay is waiting for; it then closes both sides.
  void abort();

 private:
  void tryConnect();
  void startCopy();
  void copy(tcp::socket& from, tcp::socket& to, std::vector<char>& buffer);
  void directionEnded(const error_code& ec);
  void finish();

  std::shared_ptr<LANRelayServer> server_;
  tcp::socket client_;
  tcp::socket backend_;
  asio::steady_timer retryTimer_;
  tcp::endpoint backendEndpoint_;
  std::chrono::steady_clock::time_point firstAttempt_;
  std::vector<char> upstream_;    // client -> share server
  std::vector<char> downstream_;  // share server -> client
  int copying_ = 0;               // directions still running
  bool closing_ = false;
  bool finished_ = false;
};

// The LAN listener and the relays of the connections it accepted.
class LANRelayServer : public std::enable_shared_from_this<LANRelayServer> {
 public:
  LANRelayServer(asio::io_context& loop, int localPort)
      : acceptor(loop), acceptRetry(loop), localPort(localPort) {}

  void startAccept();
  // Closes the listener and every relay; `done` once all have ended.
  void close(std::function<void()> done);
  void sessionEnded(const std::shared_ptr<RelaySession>& session);
  void notifyIfClosed();

  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;  // pause after a failed accept (descriptor limit, say)
  int localPort;
  bool accepting = false;  // an accept or its retry pause is outstanding
  bool closing = false;
  std::set<std::shared_ptr<RelaySession>> sessions;
  std::vector<std::function<void()>> closedWaiters;
};

RelaySession::RelaySession(std::shared_ptr<LANRelayServer> server, tcp::socket client, int localPort)
    : server_(std::move(server)),
      client_(std::move(client)),
      backend_(client_.get_executor()),
      retryTimer_(client_.get_executor()),
      backendEndpoint_(asio::ip::make_address_v4(LANTunnelClient::LOOPBACK_HOST),
                       static_cast<unsigned short>(localPort)),
      upstream_(LANTunnelClient::RELAY_BUFFER_SIZE),
      downstream_(LANTunnelClient::RELAY_BUFFER_SIZE) {}

void RelaySession::start() {
  firstAttempt_ = std::chrono::steady_clock::now();
  tryConnect();
}

// The share server may not listen yet when the first browser arrives: keep
// trying for a while before giving up on this connection.
void RelaySession::tryConnect() {
  backend_.async_connect(backendEndpoint_, [self = shared_from_this()](const error_code& ec) {
    if (self->closing_) return self->finish();
    if (!ec) return self->startCopy();
    error_code ignored;
    self->backend_.close(ignored);
    if (std::chrono::steady_clock::now() - self->firstAttempt_ >= LANTunnelClient::BACKEND_CONNECT_TIMEOUT) {
      log().debug("LAN relay connection ended with error: Cannot connect to local OVD server on {}:{}: {}",
                  LANTunnelClient::LOOPBACK_HOST, self->backendEndpoint_.port(), ec.message());
      return self->finish();
    }
    self->retryTimer_.expires_after(LANTunnelClient::BACKEND_CONNECT_RETRY_INTERVAL);
    self->retryTimer_.async_wait([self](const error_code&) {
      if (self->closing_) return self->finish();
      self->tryConnect();
    });
  });
}

void RelaySession::startCopy() {
  copying_ = 2;
  copy(client_, backend_, upstream_);
  copy(backend_, client_, downstream_);
}

// One direction: read at most a buffer, write all of it, and only then read
// again, so a slow receiver slows the sender down instead of filling memory.
void RelaySession::copy(tcp::socket& from, tcp::socket& to, std::vector<char>& buffer) {
  from.async_read_some(asio::buffer(buffer),
                       [self = shared_from_this(), &from, &to, &buffer](const error_code& ec, size_t n) {
                         if (ec || self->closing_) return self->directionEnded(ec);
                         asio::async_write(to, asio::buffer(buffer.data(), n),
                                           [self, &from, &to, &buffer](const error_code& ec, size_t) {
                                             if (ec || self->closing_) return self->directionEnded(ec);
                                             self->copy(from, to, buffer);
                                           });
                       });
}

// The first direction to end ends the connection: half-closes are not carried through.
void RelaySession::directionEnded(const error_code& ec) {
  if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) {
    log().debug("LAN relay connection ended with error: {}", ec.message());
  }
  if (!closing_) {
    closing_ = true;
    error_code ignored;
    client_.cancel(ignored);
    backend_.cancel(ignored);
  }
  if (--copying_ == 0) finish();
}

void RelaySession::abort() {
  if (closing_) return;
  closing_ = true;
  error_code ignored;
  retryTimer_.cancel();
  client_.cancel(ignored);
  backend_.cancel(ignored);
}

void RelaySession::finish() {
  if (finished_) return;
  finished_ = true;
  closeGracefully(client_);
  closeGracefully(backend_);
  server_->sessionEnded(shared_from_this());
}

void LANRelayServer::startAccept() {
  if (closing) return;
  accepting = true;
  acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    self->accepting = false;
    if (self->closing || ec == asio::error::operation_aborted) return self->notifyIfClosed();
    if (ec) {
      log().debug("LAN tunnel accept failed: {}", ec.message());
      self->accepting = true;
      self->acceptRetry.expires_after(LANTunnelClient::BACKEND_CONNECT_RETRY_INTERVAL);
      self->acceptRetry.async_wait([self](const error_code&) {
        self->accepting = false;
        if (self->closing) return self->notifyIfClosed();
        self->startAccept();
      });
      return;
    }
    auto session = std::make_shared<RelaySession>(self, std::move(socket), self->localPort);
    self->sessions.insert(session);
    session->start();
    self->startAccept();
  });
}

void LANRelayServer::close(std::function<void()> done) {
  closedWaiters.push_back(std::move(done));
  if (!closing) {
    closing = true;
    error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    for (const auto& session : std::vector<std::shared_ptr<RelaySession>>(sessions.begin(), sessions.end())) {
      session->abort();
    }
  }
  notifyIfClosed();
}

void LANRelayServer::sessionEnded(const std::shared_ptr<RelaySession>& session) {
  sessions.erase(session);
  notifyIfClosed();
}

void LANRelayServer::notifyIfClosed() {
  if (!closing || accepting || !sessions.empty()) return;
  auto waiters = std::move(closedWaiters);
  closedWaiters.clear();
  for (auto& waiter : waiters) waiter();
}

}  // namespace detail

// ---- LANTunnelClient ----

LANTunnelClient::LANTunnelClient(int localPort)
    : localPort_(localPort), stopEvent_(std::make_unique<LoopEvent>()) {
  setRequestedPort(localPort);
}

LANTunnelClient::~LANTunnelClient() = default;

std::string LANTunnelClient::resolveLANHost() {
  if (std::optional<std::string> configured = core::getEnv(LAN_HOST_ENV)) {
    std::string value = core::trimmed(*configured);
    if (!value.empty()) return validateConfiguredHost(value);
  }
  if (std::optional<std::string> routed = defaultRouteAddress()) return *routed;
  // With several candidates never guess: a wrong one (a container bridge,
  // say) would hand out a link that nobody can reach.
  std::vector<std::string> addresses = interfaceAddresses();
  if (addresses.size() > 1) {
    std::string list;
    for (const auto& address : addresses) list += (list.empty() ? "" : ", ") + address;
    throw LANTunnelConfigurationError(console::_f(
        "Found several LAN IPv4 addresses ({}) and none is on the default route; set {}=<one of them>", list,
        LAN_HOST_ENV));
  }
  if (addresses.size() == 1) return addresses.front();
  throw LANTunnelConfigurationError(
      console::_f("Cannot determine a LAN IPv4 address automatically; set {}=<local-ip>", LAN_HOST_ENV));
}

void LANTunnelClient::connect(EventLoop& loop, ConnectCallback done) {
  setLastConnectError(nullptr);
  if (server_ && !server_->closing) {
    setRemotePort(requestedPort());
    done(true);
    return;
  }
  const int port = requestedPort().value_or(localPort_);
  auto server = std::make_shared<detail::LANRelayServer>(loop, localPort_);
  try {
    if (!remoteHost()) setRemoteHost(resolveLANHost());
    const std::string host = *remoteHost();
    const tcp::endpoint endpoint(asio::ip::make_address_v4(host), static_cast<unsigned short>(port));
    error_code ec;
    auto check = [&](const char* what) {
      if (ec) {
        throw std::system_error(ec.value(), std::system_category(),
                                std::string("error while attempting to ") + what + " on address " + host +
                                    ":" + std::to_string(port));
      }
    };
    server->acceptor.open(endpoint.protocol(), ec);
    check("open a socket");
    server->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    check("set socket options");
    server->acceptor.bind(endpoint, ec);
    check("bind");
    server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    check("listen");
    setRemotePort(server->acceptor.local_endpoint().port());
  } catch (const std::exception& e) {
    setLastConnectError(std::current_exception());
    log().warning("Failed to start LAN tunnel on {}:{}: {}", remoteHost().value_or("unresolved"), port,
                  e.what());
    error_code ignored;
    server->acceptor.close(ignored);
    done(false);
    return;
  }
  server_ = std::move(server);
  server_->startAccept();
  log().info("LAN tunnel ready => {}", getTunnelURL().value_or(""));
  done(true);
}

void LANTunnelClient::listen(EventLoop&, DoneCallback done) {
  running_ = true;
  stopEvent_->wait(std::move(done));
}

void LANTunnelClient::stop() { running_ = false; }

void LANTunnelClient::shutdown(EventLoop&, DoneCallback done) {
  stop();
  stopEvent_->set();
  if (!server_) {
    done();
    return;
  }
  // A second shutdown while the first is still closing waits for the same end.
  std::shared_ptr<detail::LANRelayServer> server = server_;
  server->close([this, server, done = std::move(done)] {
    if (server_ == server) server_.reset();
    done();
  });
}

std::optional<std::string> LANTunnelClient::getTunnelURL() const {
  std::optional<std::string> host = remoteHost();
  std::optional<int> port = remotePort();
  if (!host || !port) return std::nullopt;
  return "http://" + *host + ":" + std::to_string(*port) + "/";
}

config::NetworkPolicy LANTunnelClient::networkPolicy() const {
  std::optional<std::string> host = remoteHost();
  if (!host)
    throw std::runtime_error("LAN network policy requires a resolved LAN host; call connect() first");
  return config::NetworkPolicy::createDirect(std::vector<std::string>{*host});
}

}  // namespace ovd::tunnel
