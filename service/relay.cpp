/*
 * Runs a TLS relay on one io_context thread and routes each connection by its SNI name. The
 * subdomain "0" carries bore control and data connections. A numeric subdomain is a public
 * connection to that tunnel port. The bare domain or "api" is forwarded to a local API server. A
 * control connection authenticates, gets a port and keeps a ControlSession, through which each
 * public connection is announced by id. The client then opens a data connection that claims the
 * Pending entry, and the two streams are spliced. The tunnels, tokenPorts and pending maps are
 * shared by all coroutines on that thread.
 */
#include "service/relay.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "core/errors.h"
#include "core/logging.h"
#include "crypto/digest.h"
#include "tunnel/asio_streams.h"
#include "tunnel/bore_protocol.h"

namespace ovd::service {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace bore = tunnel::bore;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using tunnel::asio_streams::closeQuietly;
using tunnel::asio_streams::copyOneWay;
using tunnel::asio_streams::Deadline;

// Time allowed for the TLS handshake, applied through a Deadline on the raw socket.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(15);
// Time allowed for each exchange before a connection is set up: challenge and answer, Hello, or
// Accept.
constexpr auto AUTH_TIMEOUT = std::chrono::seconds(30);
// A port whose tunnel went away is not handed to a new tunnel for this long,
// so that the tunnel can reconnect and ask for it again.
constexpr auto PORT_GRACE = std::chrono::minutes(10);

core::Logger log() { return core::getLogger("ovd.service.relay"); }

// Reads one frame; absent at the end of the stream.
awaitable<std::optional<core::Value>> readFrame(TlsStream& stream, bore::FrameBuffer& buffer) {
  // A whole frame already buffered is returned before any read, so bytes left from earlier reads
  // are used first; a read error or a zero-length read yields no frame.
  for (;;) {
    if (auto frame = buffer.pop()) co_return bore::decodeFrame(*frame);
    char chunk[1024];
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(std::string_view(chunk, n));
  }
}

awaitable<void> writeAll(TlsStream& stream, const std::string& bytes) {
  co_await asio::async_write(stream, asio::buffer(bytes), use_awaitable);
}

struct ControlSession;

// One entry per assigned port: while control is alive the port is a live tunnel, and afterwards it
// is a released port kept with its owner for PORT_GRACE.
struct Tunnel {
  std::string tokenFingerprint;  // of the token its control connection authenticated with
  std::string ownerAddress;      // peer address of that control connection
  std::weak_ptr<ControlSession> control;
  Clock::time_point released{};  // when its control connection went away
};

// The port for a new tunnel, or why there is none.
struct PortChoice {
  // A port of 0 means refused, with refusal saying why; the default is what a full range returns.
  int port = 0;
  const char* refusal = "No free port";
};

// The peer's address as text, IPv4-mapped IPv6 written as IPv4; empty when
// the socket has no peer any more.
std::string peerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = endpoint.address();
  // Unwrapping IPv4-mapped addresses lets a client reaching a dual-stack listener compare equal to
  // the same client seen over IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

// Outgoing side of a control connection. send queues a frame and cancels wake, so the writer
// coroutine waiting on that timer sends at once. wake starts at the far future, so it fires only
// when it is cancelled or rearmed by the writer.
struct ControlSession {
  explicit ControlSession(std::shared_ptr<TlsStream> s) : stream(std::move(s)), wake(stream->get_executor()) {
    wake.expires_at(Clock::time_point::max());
  }
  void send(std::string frame) {
    outbox.push_back(std::move(frame));
    wake.cancel();
  }
  std::shared_ptr<TlsStream> stream;
  std::deque<std::string> outbox;
  asio::steady_timer wake;
  bool closed = false;
};

// A public connection waiting for a data connection, keyed by the id sent in the Connection frame.
struct Pending {
  int port = 0;
  std::shared_ptr<TlsStream> front;
  std::shared_ptr<asio::steady_timer> claimed;  // cancelled when a data connection takes it
};

}  // namespace

struct Relay::Impl : std::enable_shared_from_this<Impl> {
  ServiceConfig config;
  std::shared_ptr<TokenStore> tokens;
  APIHandoff api;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  std::vector<tcp::acceptor> acceptors;
  std::thread thread;
  // Touched only on the io_context's thread.
  std::map<int, Tunnel> tunnels;            // live tunnels and released ports
  std::map<std::string, int> tokenPorts;   // token fingerprint -> the port of its entry in `tunnels`
  std::map<std::string, Pending> pending;
  // Atomic because tunnelCount may read it from another thread while the loop changes it.
  std::atomic<size_t> liveTunnels{0};
  // Seeded once and used only to pick ports.
  std::mt19937 random{std::random_device{}()};

  // ---- accepting ----

  awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      // operation_aborted ends the loop; any other accept error is skipped, so one failed accept
      // does not stop listening.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Disables Nagle's algorithm, so small frames and relayed bytes go out at once.
      socket.set_option(tcp::no_delay(true));
      // Each connection runs in its own detached coroutine, which keeps the stream alive through
      // the shared_ptr.
      asio::co_spawn(io, serve(std::make_shared<TlsStream>(std::move(socket), tls)), asio::detached);
    }
  }

  awaitable<void> serve(std::shared_ptr<TlsStream> stream) {
    // Becomes true only when a data connection claimed this public connection; the splice then
    // closes it, so serve must not.
    bool handedOver = false;
    try {
      {
        // The Deadline ends with this scope, so later phases set their own limits.
        Deadline guard(stream->next_layer(), HANDSHAKE_TIMEOUT);
        co_await stream->async_handshake(ssl::stream_base::server, use_awaitable);
      }
      // A client that sends no SNI gets an empty name and falls into the unknown-name branch
      // unless the configured domain is empty.
      const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
      std::string name = sni ? sni : "";
      auto sub = subdomainOf(name, config.domain);
      bool isAPI = name == config.domain || sub == std::string("api");
      // For example, "8080.<domain>" reaches port 8080, and "0.<domain>" is a bore connection.
      if (sub == std::string("0")) {
        co_await relayConnection(stream);
      } else if (sub && !sub->empty() && sub->size() <= 5 &&
                 std::all_of(sub->begin(), sub->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Five digits at most keeps std::stoi within int; a number above 65535 finds no tunnel and
        // gets a 502.
        handedOver = co_await frontConnection(stream, std::stoi(*sub));
      } else if (isAPI && api.port != 0) {
        co_await apiConnection(stream);
      } else {
        log().debug("Closing a connection for unknown name {}", name);
      }
    } catch (const std::exception& e) {
      log().debug("Connection ended: {}", e.what());
    }
    // Every path except a successful hand-over closes the TCP socket here, including the exception
    // path.
    if (!handedOver) closeQuietly(stream->next_layer());
  }

  // ---- bore control and data connections ----

  awaitable<void> relayConnection(std::shared_ptr<TlsStream> stream) {
    bore::FrameBuffer buffer;
    // A fresh challenge per connection, which the client must answer with its token through
    // bore::Authenticator.
    std::string challenge = crypto::newUUID4();
    std::optional<core::Value> auth;
    {
      // Writing the challenge and reading the answer share one 30 s deadline.
      Deadline guard(stream->next_layer(), AUTH_TIMEOUT);
      std::string frame1 = bore::encodeFrame(core::Object{{"Challenge", challenge}});
      co_await writeAll(*stream, frame1);
      auth = co_await readFrame(*stream, buffer);
    }
    if (!auth || !auth->isObject()) co_return;
    const core::Object& a = auth->asObject();
    const core::Value& answer = a.get("Authenticate");
    const core::Value& token = a.get("token");
    const core::Value& role = a.get("role");
    // Only role "data" selects a data connection; a missing or other role is a control connection.
    const bool isData = role.isString() && role.asString() == "data";
    bool answered = answer.isString() && token.isString() &&
                    crypto::constantTimeEquals(answer.asString(), bore::Authenticator(token.asString()).answer(challenge));
    // The fingerprint, not the token, is what tunnels and tokenPorts store.
    std::string fingerprint = answered ? TokenStore::fingerprint(token.asString()) : "";
    // A control connection needs a token signed here and not expired; a data
    // connection the token of a live tunnel (which may outlive the token).
    bool accepted = answered && (isData ? tokens->verify(token.asString()) && liveTunnelOf(fingerprint)
                                        : tokens->valid(token.asString()));
    // A refused client gets an Error frame, and serve then closes the socket.
    if (!accepted) {
      log().info("Refused a relay connection: invalid token or answer");
      std::string frame2 = bore::encodeFrame(core::Object{{"Error", "Invalid token"}});
      co_await writeAll(*stream, frame2);
      co_return;
    }
    if (isData) {
      co_await dataConnection(stream, buffer, fingerprint, a.get("port"));
    } else {
      // The peer address is taken now, so choosePort can compare it with the owners of released
      // ports.
      co_await controlConnection(stream, buffer, token.asString(), fingerprint, peerAddress(stream->next_layer()));
    }
  }

  // True only when the fingerprint maps to a port whose entry still has a live control session.
  bool liveTunnelOf(const std::string& fingerprint) const {
    auto port = tokenPorts.find(fingerprint);
    if (port == tokenPorts.end()) return false;
    auto tunnel = tunnels.find(port->second);
    return tunnel != tunnels.end() && !tunnel->second.control.expired();
  }

  // The port for a fresh token's tunnel from `owner`. A requested port that
  // a live tunnel holds is not given, but another one is; a requested port
  // still reserved after its tunnel went away goes only to the same owner
  // address or token, anyone else is refused.
  PortChoice choosePort(int requested, const std::string& fingerprint, const std::string& owner) {
    auto now = Clock::now();
    // A released port is free for anyone once more than PORT_GRACE has passed, for example a
    // tunnel that closed 11 minutes ago.
    auto lapsed = [&](const Tunnel& t) { return t.control.expired() && now - t.released > PORT_GRACE; };
    // A request outside [firstPort, lastPort], including 0, falls through to a random pick.
    if (requested >= config.firstPort && requested <= config.lastPort) {
      auto it = tunnels.find(requested);
      if (it == tunnels.end()) return {requested};
      const Tunnel& held = it->second;
      // A live tunnel on the requested port skips this block, so the client gets a random other
      // port.
      if (held.control.expired()) {
        // The owner match requires a non-empty address, so two connections whose peer lookup
        // failed do not match each other.
        if (lapsed(held) || (!owner.empty() && held.ownerAddress == owner) || held.tokenFingerprint == fingerprint)
          return {requested};
        log().info("Refused port {} to {}: reserved for the tunnel that held it", requested, owner);
        return {0, "Port reserved for another tunnel"};
      }
    }
    auto freeFor = [&](int port) {
      auto it = tunnels.find(port);
      return it == tunnels.end() || lapsed(it->second);
    };
    // Up to 1000 random draws, then a scan from firstPort, so a nearly full range still finds its
    // last free port.
    std::uniform_int_distribution<int> pick(config.firstPort, config.lastPort);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int port = pick(random);
      if (freeFor(port)) return {port};
    }
    for (int port = config.firstPort; port <= config.lastPort; ++port) {
      if (freeFor(port)) return {port};
    }
    return {};
  }

  // The port for a token that opened a tunnel before: only that tunnel's
  // port, once its control connection is gone.
  PortChoice reopen(int requested, const std::string& fingerprint) {
    // tokenPorts must still map this fingerprint to the same port; hold drops that mapping once
    // another token takes the port.
    auto own = tokenPorts.find(fingerprint);
    if (own != tokenPorts.end() && own->second == requested) {
      auto it = tunnels.find(requested);
      if (it != tunnels.end() && it->second.control.expired()) return {requested};
    }
    return {0, "Token already used"};
  }

  // Keeps the two maps in step: the previous holder's mapping is removed only if it still points
  // at this port, then both maps record the new tunnel.
  void hold(int port, Tunnel tunnel) {
    if (auto old = tunnels.find(port); old != tunnels.end()) {
      auto entry = tokenPorts.find(old->second.tokenFingerprint);
      if (entry != tokenPorts.end() && entry->second == port) tokenPorts.erase(entry);
    }
    tokenPorts[tunnel.tokenFingerprint] = port;
    tunnels[port] = std::move(tunnel);
  }

  awaitable<void> controlConnection(std::shared_ptr<TlsStream> stream, bore::FrameBuffer& buffer,
                                    const std::string& token, const std::string& fingerprint,
                                    const std::string& owner) {
    std::optional<core::Value> hello;
    {
      Deadline guard(stream->next_layer(), AUTH_TIMEOUT);
      hello = co_await readFrame(*stream, buffer);
    }
    // Hello must carry an integer; values outside 1..65535 become 0, meaning any port.
    if (!hello || !hello->isObject() || !hello->asObject().get("Hello").isInt()) co_return;
    int64_t asked = hello->asObject().get("Hello").asInt();
    int requested = asked > 0 && asked <= 65535 ? static_cast<int>(asked) : 0;
    // When consume succeeds, the token opens its first tunnel through choosePort; otherwise it may
    // only reopen its earlier port.
    PortChoice choice = tokens->consume(token) ? choosePort(requested, fingerprint, owner) : reopen(requested, fingerprint);
    int port = choice.port;
    if (port == 0) {
      std::string frame3 = bore::encodeFrame(core::Object{{"Error", choice.refusal}});
      co_await writeAll(*stream, frame3);
      co_return;
    }
    auto session = std::make_shared<ControlSession>(stream);
    // Registered before Hello is sent, so public connections that arrive just after the reply
    // already find the tunnel.
    hold(port, Tunnel{fingerprint, owner, session, {}});
    ++liveTunnels;
    log().info("Tunnel opened on port {}", port);
    std::string frame4 = bore::encodeFrame(core::Object{{"Hello", port}});
      co_await writeAll(*stream, frame4);

    // Sends queued frames in order; with an empty outbox it sleeps on wake until nextBeat and
    // queues a Heartbeat if nothing was queued by then. Each successful write moves nextBeat, so
    // heartbeats fill only quiet periods: with a 30 s interval and a frame sent at 20 s, the next
    // heartbeat is due at 50 s.
    auto writer = [this, session]() -> awaitable<void> {
      auto nextBeat = Clock::now() + config.heartbeatInterval;
      while (!session->closed) {
        if (session->outbox.empty()) {
          session->wake.expires_at(nextBeat);
          co_await session->wake.async_wait(asio::as_tuple(use_awaitable));
          if (session->outbox.empty() && Clock::now() >= nextBeat) {
            session->outbox.push_back(bore::encodeFrame(core::Value("Heartbeat")));
          }
          continue;
        }
        std::string frame = std::move(session->outbox.front());
        session->outbox.pop_front();
        auto [ec, n] = co_await asio::async_write(*session->stream, asio::buffer(frame), asio::as_tuple(use_awaitable));
        (void)n;
        if (ec) break;
        nextBeat = Clock::now() + config.heartbeatInterval;
      }
      session->closed = true;
      closeQuietly(session->stream->next_layer());
    };
    // buffer is captured by reference; it lives in relayConnection, which awaits this coroutine to
    // the end.
    auto reader = [session, &buffer]() -> awaitable<void> {
      // The client sends nothing more; reading notices when it goes away.
      try {
        while (co_await readFrame(*session->stream, buffer)) {
        }
      } catch (const std::exception&) {
      }
      // Cancelling wake ends the writer's sleep, and closing the socket makes its pending write
      // fail, so both coroutines finish.
      session->closed = true;
      session->wake.cancel();
      closeQuietly(session->stream->next_layer());
    };
    co_await (writer() && reader());
    // The entry is released only if it still points at this session; released starts the
    // PORT_GRACE reservation.
    if (auto it = tunnels.find(port); it != tunnels.end() && it->second.control.lock() == session) {
      it->second.control.reset();
      it->second.released = Clock::now();
    }
    --liveTunnels;
    log().info("Tunnel on port {} closed", port);
  }

  awaitable<void> dataConnection(std::shared_ptr<TlsStream> stream, bore::FrameBuffer& buffer,
                                 const std::string& fingerprint, const core::Value& portField) {
    std::optional<core::Value> accept;
    {
      Deadline guard(stream->next_layer(), AUTH_TIMEOUT);
      accept = co_await readFrame(*stream, buffer);
    }
    // Accept must carry an id sent earlier in a Connection frame.
    if (!accept || !accept->isObject() || !accept->asObject().get("Accept").isString()) co_return;
    auto it = pending.find(accept->asObject().get("Accept").asString());
    if (it == pending.end()) co_return;
    // Copied, so the stream and timer stay held after the map entry is erased.
    Pending claim = it->second;
    auto tunnel = tunnels.find(claim.port);
    // Only a data connection authenticated with the token of this port's live tunnel may claim it.
    bool owner = tunnel != tunnels.end() && !tunnel->second.control.expired() &&
                 tunnel->second.tokenFingerprint == fingerprint;
    // A port field that is not a string is ignored; otherwise "8080" must match a claim for port
    // 8080.
    bool portMatches = !portField.isString() || portField.asString() == std::to_string(claim.port);
    if (!owner || !portMatches) {
      log().info("Refused a data connection for a tunnel it does not belong to");
      co_return;
    }
    // Erasing before cancelling lets frontConnection tell, when its erase finds nothing, that the
    // connection was claimed.
    pending.erase(it);
    claim.claimed->cancel();
    // Bytes that arrived after the Accept frame in the same read already belong to the public
    // side, so they are forwarded first.
    std::string early = buffer.takeRest();
    if (!early.empty()) co_await writeAll(*claim.front, early);
    // Copies both ways until both directions end, then closes the public socket, which serve left
    // open.
    co_await (copyOneWay(*claim.front, *stream, stream->next_layer()) &&
              copyOneWay(*stream, *claim.front, claim.front->next_layer()));
    closeQuietly(claim.front->next_layer());
  }

  // ---- the public front ----

  // True when a data connection took the connection over.
  awaitable<bool> frontConnection(std::shared_ptr<TlsStream> front, int port) {
    auto tunnel = tunnels.find(port);
    std::shared_ptr<ControlSession> control =
        tunnel == tunnels.end() ? nullptr : tunnel->second.control.lock();
    // A port with no live session, or one whose session is shutting down, gets a 502 at once.
    if (!control || control->closed) {
      co_await writeAll(*front, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
                                "Connection: close\r\n\r\nTunnel not found\n");
      co_return false;
    }
    std::string id = crypto::newUUID4();
    auto claimed = std::make_shared<asio::steady_timer>(front->get_executor());
    // Limits how long a public connection waits to be claimed.
    claimed->expires_after(config.claimTimeout);
    pending[id] = Pending{port, front, claimed};
    std::string connectionFrame = bore::encodeFrame(core::Object{{"Connection", id}});
    control->send(std::move(connectionFrame));
    // The wait ends either when dataConnection cancels the timer or when it expires.
    co_await claimed->async_wait(asio::as_tuple(use_awaitable));
    // If the id is still pending, no data connection took it; otherwise dataConnection already
    // erased it and owns the socket.
    if (pending.erase(id) > 0) {
      // Nobody claimed it in time.
      co_await writeAll(*front, "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n"
                                "Connection: close\r\n\r\nTunnel did not respond\r\n");
      co_return false;
    }
    co_return true;  // the data connection's splice owns it now
  }

  awaitable<void> apiConnection(std::shared_ptr<TlsStream> stream) {
    // The local API server first receives the line from handoffLine, built from the secret and the
    // client's address, before any client bytes.
    std::string line = handoffLine(api.secret, peerAddress(stream->next_layer()));
    tcp::socket server(stream->get_executor());
    // Connects only to the loopback address, on the configured API port.
    co_await server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), api.port), use_awaitable);
    co_await asio::async_write(server, asio::buffer(line), use_awaitable);
    co_await (copyOneWay(*stream, server, server) && copyOneWay(server, *stream, stream->next_layer()));
  }
};

Relay::Relay(const ServiceConfig& config, std::shared_ptr<TokenStore> tokens, APIHandoff api)
    : impl_(std::make_shared<Impl>()) {
  // Impl lives in a shared_ptr, so the loop thread started by start holds its own reference.
  impl_->config = config;
  impl_->tokens = std::move(tokens);
  impl_->api = std::move(api);
  try {
    // Disables SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
    impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (config.certificateFile) impl_->tls.use_certificate_chain_file(*config.certificateFile);
    if (config.keyFile) impl_->tls.use_private_key_file(*config.keyFile, ssl::context::pem);
  } catch (const std::exception& e) {
    // A load failure becomes an OvdError that includes the underlying reason.
    throw core::OvdError(std::string("Cannot load the TLS certificate or key: ") + e.what());
  }
  for (const auto& endpoint : config.tlsListen) {
    try {
      tcp::endpoint ep(asio::ip::make_address(endpoint.host), endpoint.port);
      tcp::acceptor acceptor(impl_->io);
      acceptor.open(ep.protocol());
      // Lets a restarted relay bind again while old connections are still in TIME_WAIT.
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(ep);
      acceptor.listen();
      impl_->acceptors.push_back(std::move(acceptor));
    } catch (const std::exception& e) {
      throw core::OvdError("Cannot listen on " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " + e.what());
    }
  }
}

// Stops and joins the loop thread before the members are destroyed.
Relay::~Relay() { stop(); }

void Relay::start() {
  // The accept loops are spawned before the thread starts, so io.run has work and does not return
  // at once.
  for (auto& acceptor : impl_->acceptors) asio::co_spawn(impl_->io, impl_->acceptLoop(acceptor), asio::detached);
  impl_->thread = std::thread([impl = impl_] {
    // An exception that escapes a handler is logged and run is called again, so one failure does
    // not stop the relay; a normal return ends the thread.
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        log().error("Relay loop error: {}", e.what());
      }
    }
  });
}

void Relay::stop() {
  // Makes run return on the loop thread; the join then waits for that thread to end.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<uint16_t> Relay::ports() const {
  std::vector<uint16_t> out;
  // Reads the bound ports, so a listener configured with port 0 reports the port the system chose.
  for (const auto& a : impl_->acceptors) out.push_back(a.local_endpoint().port());
  return out;
}

// An atomic load, so it can be called from any thread.
size_t Relay::tunnelCount() const { return impl_->liveTunnels.load(); }

}  // namespace ovd::service
