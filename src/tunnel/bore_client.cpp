/*
 * Implements the bore tunnel client on Asio coroutines. connect spawns connectBody on the loop.
 * connectBody refreshes the token if needed and opens a verified TLS control connection: an
 * injected pre-opened socket is tried once, with one fresh dial if it fails. It then authenticates
 * as "ctrl", sends Hello with the requested port and waits for the relay's Hello carrying the
 * assigned port. listen then reads control frames under an idle deadline and spawns
 * handleConnection for each Connection message. handleConnection opens its own TLS data
 * connection, authenticates as "data", sends Accept, connects to the share server and copies bytes
 * both ways. Every coroutine holds the same State through a shared_ptr, and shutdown closes its
 * tracked sockets and reports done once the running-task count reaches zero.
 */
#include "tunnel/bore_client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cxxabi.h>
#include <cstring>

#include "core/env.h"
#include "core/json.h"
#include "core/logging.h"
#include "tunnel/asio_streams.h"
#include "tunnel/bore_protocol.h"
#include "tunnel/tcp_socket.h"
#include "tunnel/tunnel_ssl_context.h"

namespace ovd::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using asio_streams::closeQuietly;
using asio_streams::copyOneWay;
using asio_streams::Deadline;

core::Logger log() { return core::getLogger("ovd.tunnel.bore"); }

// The error's type without namespaces ("ConnectionError").
std::string kindName(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, freed here by std::free; if it fails (non-zero
  // status or null), the mangled name is used as it stands.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = status == 0 && name ? name.get() : typeid(e).name();
  // For "ovd::core::ConnectionError" the last "::" is found and "ConnectionError" is returned; a
  // name without "::" is returned whole.
  auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

// Thrown when a Deadline fired during a TLS handshake, local connect or bounded receive. As a
// ConnectionError it is handled with those everywhere except connectBody, which catches it first
// to log the time-out.
class TimeoutError : public core::ConnectionError {
 public:
  using core::ConnectionError::ConnectionError;
};

// Blocking dials run on these four threads, so the event loop's thread never waits on DNS or TCP
// connect; the pool is created on first use.
asio::thread_pool& dialPool() {
  static auto* pool = new asio::thread_pool(4);  // lives for the process: dials may outlast any client
  return *pool;
}

// Runs a blocking dial on the pool's thread. A plain function, not a lambda:
// a coroutine's parameters live in its frame, a lambda's captures would not.
awaitable<int> dialOnPool(BoreDialFunction dial, std::string host, int port, std::chrono::seconds timeout) {
  co_return dial(host, port, timeout);
}

}  // namespace

// Shared by BoreClient and every coroutine it spawns; each coroutine holds its own shared_ptr, so
// the state stays alive until the last one returns.
struct BoreClient::State {
  BoreClientOptions o;
  std::string controlHost;
  std::optional<std::string> token;
  // Set only when a token was found at construction, so the first connectBody uses that token
  // instead of calling tokenProvider.
  bool skipFirstRefresh = false;
  // Set by listenBody and cleared by stop and shutdown; listenBody checks it only between
  // messages.
  std::atomic<bool> running{false};
  // Set by shutdown; once true, handleConnection returns before doing anything.
  std::atomic<bool> closing{false};
  // Descriptor handed over by injectPreTcpSocket, or -1; owned here, so the destructor closes it
  // if no connect used it.
  int preSock = -1;
  // Overwritten by the constructor; a value of 0 makes listenBody's receive run without a
  // deadline.
  std::chrono::milliseconds idleTimeout{90000};
  // Owned by the event loop's thread.
  std::shared_ptr<TlsStream> control;
  // Control-stream bytes not yet split into frames; connectBody resets it for each new stream so
  // leftovers from an older stream are not parsed.
  bore::FrameBuffer controlBuffer;
  std::vector<std::weak_ptr<tcp::socket>> tracked;  // every socket of running tasks
  // Counts handleConnection calls that passed the closing check; when it falls to zero,
  // allTasksDone (set by shutdown while tasks ran) is called once.
  size_t runningTasks = 0;
  std::function<void()> allTasksDone;

  ~State() {
    if (preSock >= 0) ::close(preSock);
  }

  // Expired entries are pruned on each insert, so the list holds little more than live sockets;
  // weak pointers let finished tasks free theirs.
  void track(const std::shared_ptr<tcp::socket>& socket) {
    std::erase_if(tracked, [](const auto& w) { return w.expired(); });
    tracked.push_back(socket);
  }

  // Opens a verified TLS connection to the control host within the network time-out.
  awaitable<std::shared_ptr<TlsStream>> openTLS(bool allowPreSocket) {
    auto ex = co_await asio::this_coro::executor;
    int fd = -1;
    // The injected descriptor is used at most once: exchange leaves preSock at -1, so a retry
    // dials afresh. Data connections pass false and always dial.
    if (allowPreSocket && preSock >= 0) {
      fd = std::exchange(preSock, -1);
    } else {
      // The dial blocks, so it runs on the pool with by-value copies, and the pool thread reads no
      // State fields. The co_await resumes this coroutine once the dial is done, and an exception
      // thrown by the dial propagates from it.
      auto dial = o.dial;
      auto host = controlHost;
      auto port = o.controlPort;
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(o.networkTimeout);
      fd = co_await asio::co_spawn(dialPool(), dialOnPool(dial, host, port, seconds), use_awaitable);
    }
    // getsockname reports the descriptor's address family, so assign gets the matching protocol:
    // v6 for AF_INET6, v4 otherwise.
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    auto stream = std::make_shared<TlsStream>(ex, *o.tls);
    boost::system::error_code ec;
    stream->next_layer().assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    // A failed assign did not take the descriptor, so it is closed here; after success the socket
    // owns it.
    if (ec) {
      ::close(fd);
      throw core::ConnectionError("Cannot use the relay connection: " + ec.message());
    }
    stream->next_layer().set_option(tcp::no_delay(true), ec);
    // SNI names the control host so the relay can present the matching certificate.
    SSL_set_tlsext_host_name(stream->native_handle(), controlHost.c_str());
    stream->set_verify_mode(ssl::verify_peer);
    // Checks the chain and that the certificate matches controlHost; a mismatch makes the
    // handshake fail.
    stream->set_verify_callback(ssl::host_name_verification(controlHost));
    // If the handshake outlasts networkTimeout the deadline closes the TCP socket, which fails the
    // handshake; fired() then tells that case apart from other handshake errors.
    Deadline deadline(stream->next_layer(), o.networkTimeout);
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (deadline.fired()) throw TimeoutError("TLS handshake timed out");
    if (hec) throw core::ConnectionError("TLS handshake failed: " + hec.message());
    co_return stream;
  }

  // One frame within `timeout` (0: no limit); absent at the end of the stream.
  static awaitable<std::optional<core::Value>> receive(TlsStream& stream, bore::FrameBuffer& buffer,
                                                       std::chrono::milliseconds timeout, bool* timedOut = nullptr) {
    // One deadline covers the whole call across all reads, not each read; when it fires it closes
    // the socket, which ends the pending read with an error.
    Deadline deadline(stream.next_layer(), timeout);
    for (;;) {
      // Frames already buffered by an earlier read are returned before any new read; pop throws
      // FrameError for oversized data, decodeFrame for malformed JSON.
      if (auto frame = buffer.pop()) co_return bore::decodeFrame(*frame);
      char chunk[1024];
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
      // Bytes are kept even when the same read also reports an error, so frames they complete are
      // still returned.
      if (n > 0) buffer.append(std::string_view(chunk, n));
      if (ec) {
        // With timedOut given, a time-out returns absent and sets the flag; otherwise it throws,
        // e.g. 90000 ms reads "after 90 seconds".
        if (deadline.fired()) {
          if (timedOut) {
            *timedOut = true;
            co_return std::nullopt;
          }
          throw TimeoutError("Timed out waiting for response after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                             " seconds");
        }
        // Any other error with no bytes ends the stream like end-of-file: absent is returned,
        // nothing is thrown.
        if (n == 0) co_return std::nullopt;
      }
    }
  }

  static awaitable<void> send(TlsStream& stream, const core::Value& message) {
    // frame lives in the coroutine frame, so it stays valid across the write; a write error is
    // thrown because no as_tuple is used.
    std::string frame = bore::encodeFrame(message);
    co_await asio::async_write(stream, asio::buffer(frame), use_awaitable);
  }

  // Answers the relay's challenge when a token is held.
  awaitable<void> authenticate(TlsStream& stream, bore::FrameBuffer& buffer, const std::string& role,
                               std::optional<int> port) {
    // Without a token nothing is read or sent, and the next frame is taken as the reply to Hello
    // or Accept.
    if (!token) co_return;
    // Waits at most networkTimeout; silence throws TimeoutError and end-of-stream returns absent.
    auto challenge = co_await receive(stream, buffer, o.networkTimeout);
    if (!challenge) throw core::ConnectionError("Expected authentication challenge, but no response received");
    if (!challenge->isObject() || !challenge->asObject().get("Challenge").isString())
      throw core::ConnectionError("Expected authentication challenge, but received: " + core::dumpJSON(*challenge));
    std::string answer;
    try {
      // The answer is an HMAC keyed by the token's SHA-256. A malformed challenge UUID is turned
      // into ConnectionError so callers handle it as a failed connection.
      answer = bore::Authenticator(*token).answer(challenge->asObject().get("Challenge").asString());
    } catch (const std::invalid_argument& e) {
      throw core::ConnectionError(std::string("Invalid UUID format in challenge: ") + e.what());
    }
    core::Object message{{"Authenticate", answer}, {"token", *token}, {"role", role}};
    // Only data connections pass a port, sent as a string.
    if (port) message.set("port", std::to_string(*port));
    co_await send(stream, message);
  }

  // Connects to the share server, retrying refused connections for a while.
  awaitable<std::shared_ptr<tcp::socket>> connectLocal() {
    auto ex = co_await asio::this_coro::executor;
    // make_address does not resolve names, so localHost must be an IP literal; anything else
    // throws here.
    tcp::endpoint endpoint(asio::ip::make_address(o.localHost), static_cast<uint16_t>(o.localPort));
    // The retry window is measured from the first attempt, not from each failure.
    auto first = std::chrono::steady_clock::now();
    for (;;) {
      // A fresh socket and deadline each attempt, since a fired deadline has closed the previous
      // socket.
      auto socket = std::make_shared<tcp::socket>(ex);
      Deadline deadline(*socket, o.networkTimeout);
      auto [ec] = co_await socket->async_connect(endpoint, asio::as_tuple(use_awaitable));
      if (!ec) {
        socket->set_option(tcp::no_delay(true), ec);
        co_return socket;
      }
      if (deadline.fired()) throw TimeoutError("Local connect timed out");
      // Only a refusal is retried, until localConnectRetryTimeout has passed since the first
      // attempt. With the defaults of 5000 ms and 100 ms, a server that keeps refusing gets about
      // fifty attempts before the error is thrown.
      bool refused = ec == asio::error::connection_refused;
      if (!refused || std::chrono::steady_clock::now() - first >= o.localConnectRetryTimeout)
        throw core::ConnectionError(ec.message());
      asio::steady_timer pause(ex);
      pause.expires_after(o.localConnectRetryInterval);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
    }
  }

  static awaitable<bool> connectBody(std::shared_ptr<BoreClient> self, std::shared_ptr<State> s);
  static awaitable<void> listenBody(std::shared_ptr<BoreClient> self, std::shared_ptr<State> s);

  // Claims one public connection and copies it to and from the share server.
  static awaitable<void> handleConnection(std::shared_ptr<BoreClient> self, std::shared_ptr<State> s, std::string id) {
    // Checked before counting, so a task that never starts cannot keep shutdown waiting.
    if (s->closing) co_return;
    // Counted before the first co_await so that shutdown, running between suspensions, sees this
    // task as running.
    ++s->runningTasks;
    log().info("Data-channel {}: connecting to {}:{}", id, s->controlHost, s->o.controlPort);
    std::shared_ptr<TlsStream> relay;
    std::shared_ptr<tcp::socket> local;
    try {
      relay = co_await s->openTLS(false);
      // Aliasing constructor: the pointer addresses the TCP layer but shares ownership of the
      // whole TLS stream, so locking it in shutdown keeps the stream alive while closing.
      std::shared_ptr<tcp::socket> relaySocket(relay, &relay->next_layer());
      s->track(relaySocket);
      bore::FrameBuffer buffer;
      // Same authentication as the control connection, with role "data" and the assigned public
      // port.
      co_await s->authenticate(*relay, buffer, "data", self->remotePort());
      core::Object accept{{"Accept", id}};
      co_await State::send(*relay, accept);
      log().debug("Sent Accept for {}", id);
      try {
        local = co_await s->connectLocal();
      } catch (const std::exception& e) {
        log().warning("Local connect error: {}", e.what());
        throw;
      }
      s->track(local);
      // Bytes read past the challenge frame are in the buffer, not the stream, so they reach the
      // share server before the copying starts.
      std::string early = buffer.takeRest();
      if (!early.empty()) co_await asio::async_write(*local, asio::buffer(early), use_awaitable);
      // Both directions run at once and && waits for both. Each direction half-closes its
      // destination when its source ends, so one side can finish while the other keeps sending.
      co_await (copyOneWay(*relay, *local, *local) && copyOneWay(*local, *relay, relay->next_layer()));
    } catch (const std::exception& e) {
      // Every failure here, time-outs included, ends only this data channel and is logged at debug
      // level.
      log().debug("Data-channel {} ended: {}", id, e.what());
    }
    if (relay) closeQuietly(relay->next_layer());
    if (local) closeQuietly(*local);
    // exchange clears allTasksDone before calling it, so shutdown's callback runs at most once.
    if (--s->runningTasks == 0 && s->allTasksDone) std::exchange(s->allTasksDone, nullptr)();
  }
};

BoreClient::BoreClient(BoreClientOptions options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.o = std::move(options);
  // For remoteHost "example.com" the control host is "0.example.com".
  s.controlHost = "0." + s.o.remoteHost;
  if (!s.o.dial) s.o.dial = directDial;
  if (!s.o.tls) s.o.tls = TunnelSSLContext::shared();
  s.token = s.o.secret;
  // An empty secret counts as absent; BORE_SECRET is tried next, and with neither there is no
  // token and no authentication.
  if (!s.token || s.token->empty()) {
    std::string env = core::getEnv("BORE_SECRET", "");
    if (!env.empty()) {
      s.token = env;
    } else {
      s.token.reset();
      log().warning("No secret provided and BORE_SECRET environment variable not set");
    }
  }
  s.skipFirstRefresh = s.token.has_value();
  // An explicit option is clamped to zero or more. Otherwise the variable is read as seconds:
  // "2.5" gives 2500 ms, text that does not parse keeps 90 s, and negatives become 0.
  if (s.o.controlIdleTimeout) {
    s.idleTimeout = std::max(std::chrono::milliseconds(0), *s.o.controlIdleTimeout);
  } else {
    double seconds = 90;
    try {
      seconds = std::stod(core::getEnv("BORE_CONTROL_IDLE_TIMEOUT", "90"));
    } catch (const std::exception&) {
    }
    s.idleTimeout = std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1000));
  }
  setRemoteHost(s.o.remoteHost);
  setRequestedPort(s.o.requestedPort);
}

BoreClient::~BoreClient() = default;

const std::string& BoreClient::controlHost() const { return state_->controlHost; }

void BoreClient::injectPreTcpSocket(int fd) {
  // Injecting again closes the earlier descriptor if no connect used it.
  if (state_->preSock >= 0) ::close(state_->preSock);
  state_->preSock = fd;
}

std::optional<std::string> BoreClient::getTunnelURL() const {
  auto port = remotePort();
  if (!port) return std::nullopt;
  return "https://" + std::to_string(*port) + "." + state_->o.remoteHost + "/";
}

void BoreClient::connect(EventLoop& loop, ConnectCallback done) {
  auto self = shared_from_this();
  auto s = state_;
  // The previous error is cleared first, so after this connect it reflects only this attempt.
  setLastConnectError(nullptr);
  // done gets true only when connectBody returned true without throwing.
  asio::co_spawn(loop, State::connectBody(self, s),
                 [done = std::move(done)](std::exception_ptr error, bool ok) { done(!error && ok); });
}

awaitable<bool> BoreClient::State::connectBody(std::shared_ptr<BoreClient> self, std::shared_ptr<State> s) {
  {
    // A fresh token for every connection but the first, which uses the
    // token the runner fetched.
    if (s->o.tokenProvider) {
      // Only the very first connect skips the provider; every later one asks it for a token.
      if (s->skipFirstRefresh) {
        s->skipFirstRefresh = false;
      } else {
        try {
          std::string fresh = s->o.tokenProvider();
          if (fresh.empty()) {
            log().warning("Token provider returned empty token; keeping existing token");
          } else {
            if (fresh != s->token) log().info("Tunnel token refreshed");
            s->token = fresh;
          }
        } catch (const std::exception& e) {
          // A provider failure is fatal only when no token exists yet; the stored error is the
          // provider's own exception.
          if (!s->token) {
            self->setLastConnectError(std::current_exception());
            co_return false;
          }
          log().warning("Failed to refresh tunnel token, reusing existing token: {}", e.what());
        }
      }
    }
    log().info("Connecting to {}:{}...", s->controlHost, s->o.controlPort);
    std::shared_ptr<TlsStream> stream;
    // A connection opened ahead of time may have gone stale meanwhile: one
    // fresh dial replaces it before the connect counts as failed.
    for (int attempt = 0; !stream; ++attempt) {
      // Read before openTLS, which consumes preSock. A failure of the pre-opened socket on the
      // first attempt loops once more with a fresh dial, so the loop runs at most twice.
      const bool preOpened = s->preSock >= 0;
      try {
        stream = co_await s->openTLS(true);
      } catch (const TimeoutError& e) {
        if (preOpened && attempt == 0) {
          log().info("Pre-opened control connection failed ({}); dialling again", e.what());
          continue;
        }
        log().warning("Connect timed-out after {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(s->o.networkTimeout).count());
        self->setLastConnectError(std::current_exception());
        co_return false;
      } catch (const std::exception& e) {
        if (preOpened && attempt == 0) {
          log().info("Pre-opened control connection failed ({}); dialling again", e.what());
          continue;
        }
        log().warning("Failed to establish control TLS connection: {}: {}", kindName(e), e.what());
        self->setLastConnectError(std::current_exception());
        co_return false;
      }
    }
    try {
      s->controlBuffer = bore::FrameBuffer();
      co_await s->authenticate(*stream, s->controlBuffer, "ctrl", std::nullopt);
      // A requested port of 0 asks the relay to choose.
      core::Object hello{{"Hello", self->requestedPort().value_or(0)}};
      co_await State::send(*stream, hello);
      // Frames that are neither Hello with an integer nor Error are skipped; each receive has its
      // own networkTimeout.
      for (;;) {
        auto reply = co_await State::receive(*stream, s->controlBuffer, s->o.networkTimeout);
        if (!reply) throw core::ConnectionError("Server closed connection unexpectedly");
        if (reply->isObject() && reply->asObject().get("Hello").isInt()) {
          self->setRemotePort(static_cast<int>(reply->asObject().get("Hello").asInt()));
          // The control stream is stored only on success, and listen reads it from here.
          s->control = stream;
          log().info("Tunnel ready => {}", self->getTunnelURL().value_or(""));
          co_return true;
        }
        if (reply->isObject() && reply->asObject().get("Error").isString())
          throw core::ConnectionError("Server error: " + reply->asObject().get("Error").asString());
      }
    } catch (const std::exception& e) {
      log().warning("connect() fatal error: {}", e.what());
      self->setLastConnectError(std::current_exception());
    }
    // Reached only when authentication or the Hello exchange failed; stream is set, since the loop
    // above exits only with a stream.
    closeQuietly(stream->next_layer());
    co_return false;
  }
}

void BoreClient::listen(EventLoop& loop, DoneCallback done) {
  auto self = shared_from_this();
  auto s = state_;
  // Any exception from listenBody is dropped; done is called once the loop has ended.
  asio::co_spawn(loop, State::listenBody(self, s), [done = std::move(done)](std::exception_ptr) { done(); });
}

awaitable<void> BoreClient::State::listenBody(std::shared_ptr<BoreClient> self, std::shared_ptr<State> s) {
  {
    s->running = true;
    // A local copy keeps the stream alive even after shutdown resets s->control.
    auto stream = s->control;
    bool stale = false;
    bool pauseAfterError = false;
    // running is checked only between messages, so stop takes effect after the next frame or idle
    // time-out. shutdown also closes the socket, which ends the pending read at once.
    while (s->running && stream) {
      try {
        bool timedOut = false;
        // With timedOut passed, an idle time-out sets the flag instead of throwing; an idleTimeout
        // of 0 sets no deadline.
        auto message = co_await State::receive(*stream, s->controlBuffer, s->idleTimeout, &timedOut);
        // The error object is built only for its message; stale makes the exit skip the TLS close
        // exchange with a silent peer.
        if (timedOut) {
          ControlConnectionStaleError stale_error(
              "Control connection idle for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s->idleTimeout).count()) + " seconds");
          log().warning("{}; forcing reconnect", stale_error.what());
          stale = true;
          break;
        }
        if (!message || message->isNull()) {
          log().info("Control connection closed by server");
          break;
        }
        std::string kind = bore::messageKind(*message);
        // Heartbeats need no answer; each receive starts a new idle deadline, so any frame keeps
        // the connection alive.
        if (kind == "Heartbeat") continue;
        if (kind == "Connection" && message->isObject()) {
          const core::Value& idValue = message->asObject().get("Connection");
          // An id that is not a string is passed on as its JSON text.
          std::string id = idValue.isString() ? idValue.asString() : core::dumpJSON(idValue);
          log().info("New connection request: {}", id);
          // Each data channel runs detached on the stream's executor, so slow copying never holds
          // up control reads; handleConnection catches its own errors.
          asio::co_spawn(stream->get_executor(), State::handleConnection(self, s, id), asio::detached);
        } else if (kind == "Error" && message->isObject()) {
          log().info("Server error: {}", core::dumpJSON(message->asObject().get("Error")));
        } else {
          log().warning("Unexpected message: {}", core::dumpJSON(*message));
        }
      } catch (const bore::FrameError& e) {
        // The oversized bytes are dropped by the frame buffer; the
        // connection is out of step, so it is rebuilt.
        log().warning("{}", e.what());
        break;
      } catch (const core::ConnectionError& e) {
        log().warning("Control connection error: {}", e.what());
        break;
      } catch (const std::exception& e) {
        // Other errors keep the connection, and the one-second pause keeps a repeating error from
        // spinning the loop.
        log().error("Control loop error: {}", e.what());
        pauseAfterError = true;
      }
      if (pauseAfterError) {
        pauseAfterError = false;
        asio::steady_timer pause(stream->get_executor());
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
      }
    }
    s->running = false;
    if (stream) {
      if (stale) {
        // A stale peer may never answer close_notify, so the socket is closed at once.
        closeQuietly(stream->next_layer());
      } else {
        // The TLS shutdown may wait at most 5 s before the deadline closes the socket under it.
        Deadline deadline(stream->next_layer(), std::chrono::seconds(5));
        co_await stream->async_shutdown(asio::as_tuple(use_awaitable));
        closeQuietly(stream->next_layer());
      }
    }
    // A newer connect may have replaced the control stream; only this loop's own stream is
    // cleared.
    if (s->control == stream) s->control.reset();
  }
}

// Only clears the flag; listenBody notices at its next loop check.
void BoreClient::stop() { state_->running = false; }

void BoreClient::shutdown(EventLoop& loop, DoneCallback done) {
  auto s = state_;
  // Dispatched to the loop because control, tracked and the task count belong to the loop's
  // thread. Closing the sockets makes pending reads and writes fail, so the running tasks end.
  // done runs here or from the last handleConnection.
  asio::dispatch(loop, [s, done = std::move(done)] {
    s->running = false;
    s->closing = true;
    if (s->control) closeQuietly(s->control->next_layer());
    s->control.reset();
    for (auto& weak : s->tracked) {
      if (auto socket = weak.lock()) closeQuietly(*socket);
    }
    s->tracked.clear();
    if (s->runningTasks == 0) {
      done();
    } else {
      s->allTasksDone = done;
    }
  });
}

int BoreClient::directDial(const std::string& host, int port, std::chrono::seconds timeout) {
  // release hands the descriptor to the caller, who then owns it; openTLS wraps it in a socket.
  return connectTCP(host, port, timeout).release();
}

int BoreClient::openTcpConnectionBlocking(const std::string& host, int port, const BoreDialFunction& dial,
                                          std::chrono::seconds timeout) {
  try {
    // An empty dial falls back to directDial; any exception becomes -1, logged at debug level.
    return dial ? dial(host, port, timeout) : directDial(host, port, timeout);
  } catch (const std::exception& e) {
    log().debug("Pre-connection to {}:{} failed: {}", host, port, e.what());
    return -1;
  }
}

}  // namespace ovd::tunnel
