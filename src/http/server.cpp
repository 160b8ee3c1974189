// The only translation unit of this folder that includes Boost.Asio and
// Boost.Beast: Asio waits for incoming connections, Beast parses requests.
// Answers are written by Response straight to the Transport.
#include "http/server.h"

#include "http/url.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "core/throttler.h"
#include "http/errors.h"

namespace ovd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

const core::Logger& logger() {
  static const core::Logger log = core::getLogger("ovd.http");
  return log;
}

constexpr size_t READ_SIZE = 16 * 1024;


// Beast's SyncReadStream over a Transport, with one deadline for every read
// of the operation it serves (a header block, one body read).
class DeadlineReadStream {
 public:
  DeadlineReadStream(Transport& transport, Clock::time_point deadline)
      : transport_(transport), deadline_(deadline) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      try {
        size_t n = transport_.readSome(b.data(), b.size(), left);
        if (n == 0) ec = asio::error::eof;
        return n;
      } catch (const ReadTimeout&) {
        ec = asio::error::timed_out;
      } catch (const ClientDisconnected&) {
        ec = asio::error::connection_reset;
      }
      return 0;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  Transport& transport_;
  Clock::time_point deadline_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of the request being served, read through Beast's parser (which
// handles Content-Length and chunked framing) into the caller's buffer.
class ParserBody : public BodySource {
 public:
  ParserBody(Parser& parser, beast::flat_buffer& buffer, Transport& transport,
             std::chrono::milliseconds timeout, bool expectContinue)
      : parser_(parser),
        buffer_(buffer),
        transport_(transport),
        timeout_(timeout),
        expectContinue_(expectContinue) {}

  void setResponse(const Response* response) { response_ = response; }
  // After the answer: reading on must not send "100 Continue" any more.
  void answerDone() { continueHandled_ = true; }
  bool clientWaitsForContinue() const { return expectContinue_ && !continueSent_; }

  bool complete() const override { return parser_.is_done(); }

  size_t readSome(char* data, size_t size) override {
    if (parser_.is_done() || size == 0) return 0;
    sendContinueIfExpected();
    for (;;) {
      auto& body = parser_.get().body();
      body.data = data;
      body.size = size;
      body.more = true;
      DeadlineReadStream stream(transport_, Clock::now() + timeout_);
      beast::error_code ec;
      bhttp::read_some(stream, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = size - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      if (ec) {
        if (ec == asio::error::timed_out) throw ReadTimeout("Request body read timed out");
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
            ec == asio::error::eof || ec == asio::error::connection_reset) {
          throw ClientDisconnected("Connection closed inside the request body");
        }
        throw HTTPException(400, "Malformed request body");
      }
      if (n > 0 || parser_.is_done()) return n;
    }
  }

 private:
  void sendContinueIfExpected() {
    if (continueHandled_) return;
    continueHandled_ = true;
    if (!expectContinue_ || (response_ && response_->headersSent())) return;
    static constexpr char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ConstBuffer piece{CONTINUE, sizeof CONTINUE - 1};
    transport_.writeAll(&piece, 1);
    continueSent_ = true;
  }

  Parser& parser_;
  beast::flat_buffer& buffer_;
  Transport& transport_;
  std::chrono::milliseconds timeout_;
  bool expectContinue_;
  bool continueHandled_ = false;
  bool continueSent_ = false;
  const Response* response_ = nullptr;
};

class FunctionHandler : public ConnectionHandler {
 public:
  explicit FunctionHandler(std::shared_ptr<RequestHandler> fn) : fn_(std::move(fn)) {}
  void handle(Request& request, Response& response) override { (*fn_)(request, response); }

 private:
  std::shared_ptr<RequestHandler> fn_;
};

// An answer written before any request could be parsed (431, 400, 505).
void answerBareError(Transport& transport, int status, std::string_view message) {
  Request dummy("GET", "/", {}, 11);
  Response response(transport, dummy);
  try {
    response.sendError(status, message);
  } catch (const std::exception&) {
  }
}

// A plain-text answer written before any request could be parsed; the
// connection closes after it.
void answerBarePlain(Transport& transport, int status, std::string_view message) {
  Request dummy("GET", "/", {}, 11);
  Response response(transport, dummy);
  try {
    response.sendText(status, {}, message, false);
  } catch (const std::exception&) {
  }
}

// Ends our side and reads (and drops) what the client may still be sending,
// for a short while, so that closing does not reset the connection before
// the client has read our answer.
void lingerClose(Transport& transport) {
  transport.shutdownSend();
  char scratch[4096];
  size_t total = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  try {
    while (total < 256 * 1024) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      size_t n = transport.readSome(scratch, sizeof scratch, left);
      if (n == 0) break;
      total += n;
    }
  } catch (const std::exception&) {
  }
}

// What a connection is doing, for choosing who gives way at the cap.
enum class Phase {
  WAITING,         // no request under way: just accepted, or idle keep-alive
  READING_HEADER,  // the first bytes of a request came, the header block not yet whole
  HANDLING,        // a handler is answering a request
  STREAMING,       // a handler holds the connection as a long-lived stream
};

struct Connection {
  uint64_t id = 0;
  // Guarded by the server's mutex.
  Phase phase = Phase::WAITING;
  Clock::time_point phaseSince = Clock::now();
  bool evicted = false;  // closed to make room; still counted until its thread ends

  AbortSignal abort;
  std::mutex mutex;                // guards transport and aborted
  Transport* transport = nullptr;  // set while the connection thread serves
  bool aborted = false;

  void abortNow() {
    {
      std::lock_guard lock(mutex);
      aborted = true;
      if (transport) transport->abort();
    }
    abort.trigger();
  }
};

}  // namespace

struct HTTPServer::Impl : std::enable_shared_from_this<Impl> {
  ServerOptions options;
  ConnectionHandlerFactory factory;
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer retryTimer{io};
  std::string host;
  uint16_t port = 0;

  mutable std::mutex mutex;  // guards every field below
  std::condition_variable changed;
  bool serving = false;
  bool stopRequested = false;
  bool closed = false;
  std::thread::id servingThread;
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<Connection>> connections;
  size_t evictedCount = 0;  // connections closed to make room whose threads still run
  size_t streamCount = 0;   // connections in Phase::STREAMING
  core::Throttler refusalLog{10.0};  // one refusal warning per 10 s

  static thread_local const Impl* currentServer;
  static thread_local uint64_t currentConnection;

  void bind();
  void waitForConnections();
  void acceptReady();
  void admit(int fd);
  void runConnection(const std::shared_ptr<Connection>& conn, int fd);
  void serveConnection(Connection& conn, Transport& transport, ConnectionHandler& handler,
                       const ConnectionInfo& info, Clock::time_point accepted);
  void setPhase(Connection& conn, Phase phase);
  bool enterStream(Connection& conn);
  // Under `mutex`: the longest-waiting connection without a request under
  // way, marked evicted; null when every connection is busy.
  std::shared_ptr<Connection> chooseEvictionLocked();
  bool runHandler(ConnectionHandler& handler, Request& request, Response& response);
};

thread_local const HTTPServer::Impl* HTTPServer::Impl::currentServer = nullptr;
thread_local uint64_t HTTPServer::Impl::currentConnection = 0;

void HTTPServer::Impl::bind() {
  asio::ip::address address;
  beast::error_code ec;
  address = asio::ip::make_address(options.host, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(options.host, std::to_string(options.port), ec);
    if (ec || results.empty()) {
      throw core::OvdError("Cannot resolve " + options.host + ": " + (ec ? ec.message() : "no address"));
    }
    address = results.begin()->endpoint().address();
  }
  asio::ip::tcp::endpoint endpoint(address, options.port);
  // Created here with SOCK_CLOEXEC so that no child process inherits it.
  int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw core::OvdError(std::string("Cannot create a socket: ") + std::strerror(errno));
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw core::OvdError("Cannot use the listening socket: " + ec.message());
  }
  // Address reuse lets a restarted server bind while old connections linger
  // in TIME_WAIT. Port sharing (SO_REUSEPORT) stays off: no other process
  // may bind the same port next to us.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    throw core::OvdError("Cannot bind " + options.host + ":" + std::to_string(options.port) + ": " +
                         ec.message());
  }
  acceptor.listen(options.backlog, ec);
  if (ec) throw core::OvdError("Cannot listen on " + options.host + ": " + ec.message());
  acceptor.non_blocking(true, ec);
  host = options.host;
  port = acceptor.local_endpoint().port();
}

void HTTPServer::Impl::waitForConnections() {
  // Handlers capture `this`, not a shared pointer: they only run inside
  // io.run(), and a pending one must not keep the server alive.
  acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      logger().warning("Waiting for connections failed: {}", ec.message());
      retryTimer.expires_after(std::chrono::milliseconds(100));
      retryTimer.async_wait([this](beast::error_code e) {
        if (!e) waitForConnections();
      });
      return;
    }
    acceptReady();
  });
}

void HTTPServer::Impl::acceptReady() {
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    // Out of descriptors or memory: pause instead of spinning.
    logger().warning("Accepting a connection failed: {}", std::strerror(err));
    retryTimer.expires_after(std::chrono::milliseconds(100));
    retryTimer.async_wait([this](beast::error_code e) {
      if (!e) waitForConnections();
    });
    return;
  }
  waitForConnections();
}

void HTTPServer::Impl::admit(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options.sendBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.sendBufferBytes, sizeof options.sendBufferBytes);
  }
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> victim;
  bool logRefusal = false;
  {
    std::lock_guard lock(mutex);
    if (closed || stopRequested) {
      ::close(fd);
      return;
    }
    if (connections.size() - evictedCount >= options.maxConnections) victim = chooseEvictionLocked();
    if (connections.size() - evictedCount < options.maxConnections) {
      conn = std::make_shared<Connection>();
      conn->id = nextId++;
      connections.emplace(conn->id, conn);
    } else {
      logRefusal = refusalLog.shouldTrigger();
    }
  }
  // Closed outside the server's lock: aborting takes the connection's own.
  if (victim) victim->abortNow();
  if (!conn) {
    // Every connection is answering a request: a short answer without a
    // thread, then close.
    static constexpr std::string_view BUSY =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 20\r\nConnection: close\r\n\r\nToo many connections";
    if (logRefusal) {
      logger().warning("Connection limit ({}) reached with every connection busy; refusing connections",
                       options.maxConnections);
    }
    ::send(fd, BUSY.data(), BUSY.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char scratch[4096];
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
    return;
  }
  try {
    std::thread([self = shared_from_this(), conn, fd] { self->runConnection(conn, fd); }).detach();
  } catch (const std::system_error& e) {
    logger().error("Cannot start a connection thread: {}", e.what());
    ::close(fd);
    std::lock_guard lock(mutex);
    connections.erase(conn->id);
    changed.notify_all();
  }
}

std::shared_ptr<Connection> HTTPServer::Impl::chooseEvictionLocked() {
  std::shared_ptr<Connection> oldest;
  for (auto& [id, c] : connections) {
    if (c->evicted || (c->phase != Phase::WAITING && c->phase != Phase::READING_HEADER)) continue;
    if (!oldest || c->phaseSince < oldest->phaseSince) oldest = c;
  }
  if (oldest) {
    oldest->evicted = true;
    ++evictedCount;
  }
  return oldest;
}

void HTTPServer::Impl::setPhase(Connection& conn, Phase phase) {
  std::lock_guard lock(mutex);
  if (conn.phase == Phase::STREAMING) --streamCount;
  conn.phase = phase;
  conn.phaseSince = Clock::now();
}

bool HTTPServer::Impl::enterStream(Connection& conn) {
  std::lock_guard lock(mutex);
  if (conn.phase == Phase::STREAMING) return true;
  if (streamCount >= options.maxStreams) return false;
  ++streamCount;
  conn.phase = Phase::STREAMING;
  conn.phaseSince = Clock::now();
  return true;
}

void HTTPServer::Impl::runConnection(const std::shared_ptr<Connection>& conn, int fd) {
  std::string name = options.threadName.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  currentServer = this;
  currentConnection = conn->id;

  // Clears the connection's transport pointer before the transport goes.
  struct Detach {
    Connection& conn;
    ~Detach() {
      std::lock_guard lock(conn.mutex);
      conn.transport = nullptr;
    }
  };
  try {
    SocketTransport plain(fd, options.sendStallTimeout);
    ConnectionInfo info{conn->id, plain.peerAddress(), plain.peerPort()};
    std::unique_ptr<Transport> layered;  // declared before `detach`: outlives its registration
    // The plain socket is abortable from the start, also while the wrapper
    // waits on it.
    {
      std::lock_guard lock(conn->mutex);
      conn->transport = &plain;
      if (conn->aborted) plain.abort();
    }
    Detach detach{*conn};
    bool dropped = false;
    if (options.wrapTransport) {
      try {
        layered = options.wrapTransport(plain);
      } catch (const std::exception& e) {
        logger().debug("Connection from {} dropped: {}", info.peerAddress, e.what());
        dropped = true;
      }
      if (layered) {
        std::lock_guard lock(conn->mutex);
        conn->transport = layered.get();
        if (conn->aborted) layered->abort();
      }
    }
    if (!dropped) {
      Transport& transport = layered ? *layered : static_cast<Transport&>(plain);
      std::unique_ptr<ConnectionHandler> handler = factory(info);
      // The header time of the first request starts once the transport is
      // settled (a TLS handshake has time-outs of its own).
      if (handler) serveConnection(*conn, transport, *handler, info, Clock::now());
    }
  } catch (const ClientDisconnected& e) {
    logger().debug("Connection {} ended: {}", conn->id, e.what());
  } catch (const std::exception& e) {
    logger().error("Connection {} failed: {}", conn->id, e.what());
  } catch (...) {
    logger().error("Connection {} failed with an unknown error", conn->id);
  }
  currentServer = nullptr;
  currentConnection = 0;
  std::lock_guard lock(mutex);
  if (conn->evicted) --evictedCount;
  if (conn->phase == Phase::STREAMING) --streamCount;
  connections.erase(conn->id);
  changed.notify_all();
}

void HTTPServer::Impl::serveConnection(Connection& conn, Transport& transport, ConnectionHandler& handler,
                                       const ConnectionInfo& info, Clock::time_point accepted) {
  beast::flat_buffer buffer;  // bytes read ahead: the next request when pipelined
  for (bool first = true;; first = false) {
    if (conn.abort.aborted()) return;
    if (!first) setPhase(conn, Phase::WAITING);
    // The first request's header block must be whole within the header time
    // of the accept; a later one's within the header time of its first byte.
    Clock::time_point headerDeadline = accepted + options.headerTimeout;
    // The first byte of the next request, within the keep-alive idle time.
    if (buffer.size() == 0) {
      auto space = buffer.prepare(READ_SIZE);
      size_t n = 0;
      auto wait = options.idleTimeout;
      if (first) {
        wait = std::chrono::ceil<std::chrono::milliseconds>(headerDeadline - Clock::now());
        if (wait.count() <= 0) return;
      }
      try {
        n = transport.readSome(space.data(), space.size(), wait);
      } catch (const ClientDisconnected&) {
        return;  // idle time-out, reset or abort
      }
      if (n == 0) return;
      buffer.commit(n);
    }
    if (!first) headerDeadline = Clock::now() + options.headerTimeout;
    setPhase(conn, Phase::READING_HEADER);

    // The header block, bounded in size and in time.
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(options.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);  // bodies are bounded by whoever reads them
    beast::error_code ec;
    DeadlineReadStream stream(transport, headerDeadline);
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        answerBareError(transport, 431, "Request header fields too large");
        lingerClose(transport);
      } else if (ec == bhttp::error::bad_version) {
        answerBareError(transport, 505, {});
        lingerClose(transport);
      } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                 ec == asio::error::eof || ec == asio::error::timed_out ||
                 ec == asio::error::connection_reset) {
        // The client went away or stalled inside the header block.
      } else if (ec == bhttp::error::bad_content_length) {
        // A negative, malformed or conflicting length: a plain answer, as the
        // handlers give for a body they cannot take.
        answerBarePlain(transport, 400, "Invalid Content-Length");
        lingerClose(transport);
      } else {
        answerBareError(transport, 400, "Bad request syntax");
        lingerClose(transport);
      }
      return;
    }
    auto& message = parser.get();
    if (message.version() != 10 && message.version() != 11) {
      answerBareError(transport, 505, {});
      lingerClose(transport);
      return;
    }

    util::HTTPHeaders headers;
    for (const auto& field : message)
      headers.add(std::string(field.name_string()), std::string(field.value()));
    auto expect = headers.get("Expect");
    bool expectContinue = expect && asciiIEquals(*expect, "100-continue") && message.version() >= 11;
    ParserBody body(parser, buffer, transport, options.bodyReadTimeout, expectContinue);
    Request request(std::string(message.method_string()), std::string(message.target()), std::move(headers),
                    message.version(), info.peerAddress, info.peerPort, parser.is_done() ? nullptr : &body);
    Response response(transport, request, &handler, &conn.abort);
    response.setStreamGate([this, &conn] { return enterStream(conn); });
    body.setResponse(&response);
    setPhase(conn, Phase::HANDLING);

    bool keepAlive = runHandler(handler, request, response);
    body.answerDone();

    if (options.accessLog) {
      try {
        options.accessLog(AccessRecord{info.peerAddress, request.method(), request.target(),
                                       request.version(), response.status(), response.bodyBytesSent()});
      } catch (const std::exception& e) {
        logger().warning("Access log failed: {}", e.what());
      }
    }

    bool inputPending = !parser.is_done();
    if (keepAlive && inputPending) {
      // Unread body: skip a small remainder to keep the connection; a client
      // still waiting for "100 Continue" will not send it, so close instead.
      auto remaining = parser.content_length_remaining();
      if (body.clientWaitsForContinue() || !remaining || *remaining > options.maxDrainBytes) {
        keepAlive = false;
      } else {
        // The answer is out: a client trickling the rest of a body it was
        // never asked for holds no request under way and may give way.
        setPhase(conn, Phase::WAITING);
        char scratch[READ_SIZE];
        size_t dropped = 0;
        try {
          while (!parser.is_done() && dropped <= options.maxDrainBytes)
            dropped += body.readSome(scratch, sizeof scratch);
        } catch (const std::exception&) {
          return;
        }
        keepAlive = parser.is_done();
      }
    }
    if (!keepAlive) {
      if (inputPending && !parser.is_done()) {
        lingerClose(transport);
      } else {
        transport.shutdownSend();
      }
      return;
    }
  }
}

bool HTTPServer::Impl::runHandler(ConnectionHandler& handler, Request& request, Response& response) {
  auto answerError = [&](int status, std::string_view message) {
    if (response.headersSent()) {
      response.abandon();
      return false;
    }
    try {
      response.sendError(status, message);
    } catch (const std::exception& e) {
      logger().debug("Error answer not delivered: {}", e.what());
    }
    return false;
  };
  try {
    handler.handle(request, response);
    if (!response.started()) {
      // Paths are not logged: a share's path holds its access identifier.
      logger().error("No answer to a {} request", request.method());
      return answerError(500, {});
    }
    response.end();
    return response.keepAlive();
  } catch (const ClientDisconnected& e) {
    logger().debug("Client {} disconnected: {}", request.clientAddress(), e.what());
    return false;
  } catch (const HTTPException& e) {
    return answerError(e.status(), e.what());
  } catch (const std::exception& e) {
    logger().error("Error while answering a {} request: {}", request.method(), e.what());
    return answerError(500, {});
  } catch (...) {
    logger().error("Unknown error while answering a {} request", request.method());
    return answerError(500, {});
  }
}

HTTPServer::HTTPServer(ServerOptions options, ConnectionHandlerFactory factory)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->factory = std::move(factory);
  impl_->bind();
}

HTTPServer::HTTPServer(ServerOptions options, RequestHandler handler)
    : HTTPServer(std::move(options),
                 [fn = std::make_shared<RequestHandler>(std::move(handler))](const ConnectionInfo&) {
                   return std::unique_ptr<ConnectionHandler>(std::make_unique<FunctionHandler>(fn));
                 }) {}

HTTPServer::~HTTPServer() {
  try {
    close();
  } catch (const std::exception& e) {
    logger().error("Closing the HTTP server failed: {}", e.what());
  }
}

const std::string& HTTPServer::host() const { return impl_->host; }
uint16_t HTTPServer::port() const { return impl_->port; }

void HTTPServer::serveForever() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopRequested || impl_->closed || impl_->serving) return;
    impl_->serving = true;
    impl_->servingThread = std::this_thread::get_id();
    impl_->io.restart();
  }
  try {
    impl_->waitForConnections();
    impl_->io.run();
  } catch (const std::exception& e) {
    logger().error("HTTP serving loop failed: {}", e.what());
  }
  std::lock_guard lock(impl_->mutex);
  impl_->serving = false;
  impl_->servingThread = {};
  impl_->changed.notify_all();
}

void HTTPServer::shutdown() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopRequested = true;
  if (!impl_->serving) return;
  impl_->io.stop();
  if (impl_->servingThread == std::this_thread::get_id()) return;
  impl_->changed.wait(lock, [&] { return !impl_->serving; });
}

void HTTPServer::close() {
  shutdown();
  std::vector<std::shared_ptr<Connection>> running;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->closed) {
      impl_->closed = true;
      beast::error_code ec;
      impl_->retryTimer.cancel();
      impl_->acceptor.close(ec);
    }
    for (auto& [id, conn] : impl_->connections) running.push_back(conn);
  }
  for (auto& conn : running) conn->abortNow();
  running.clear();
  const bool onOwnConnection = Impl::currentServer == impl_.get();
  const uint64_t own = onOwnConnection ? Impl::currentConnection : 0;
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] {
    return impl_->connections.empty() ||
           (impl_->connections.size() == 1 && impl_->connections.count(own) == 1);
  });
}

size_t HTTPServer::activeConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace ovd::http
