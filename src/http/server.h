// A small HTTP/1.1 server: one listening socket, an accept loop on the
// thread that calls serveForever(), and one thread per connection that
// serves that connection's requests in turn (keep-alive).
//
// Input is bounded: the request line and header fields together (431 beyond
// the limit), the number of concurrent connections, the time a keep-alive
// connection may sit idle, the time a request's header block may take to
// arrive, the time a client may leave a body read waiting, and the time a
// write may make no progress (send stall). Request bodies are read by the
// handler with a limit of its own choosing (Request::readRequestBody).
//
// When the connection cap is reached, a new connection first takes the place
// of the longest-waiting connection that has no request under way (idle
// keep-alive, nothing sent yet, or a header block still arriving): that one
// is closed. Only when every connection is answering a request is the new one
// refused with 503. Long-lived event streams have a smaller budget of their
// own (Response::enterLongLivedStream), so they can never fill the cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "http/transport.h"

namespace ovd::http {

// Facts about an accepted connection, given to the handler factory.
struct ConnectionInfo {
  uint64_t id = 0;  // increasing per server, from 1
  std::string peerAddress;
  uint16_t peerPort = 0;
};

// Serves the requests of one connection, in order, on that connection's
// thread. It is also the connection's ResponseHooks.
class ConnectionHandler : public ResponseHooks {
 public:
  // Answers one request. An exception escaping before the header block was
  // sent becomes an error answer (HTTPException: its status; anything else:
  // 500) and closes the connection; after that, the connection is closed.
  // ClientDisconnected closes the connection quietly. Returning without
  // starting an answer is answered with 500.
  virtual void handle(Request& request, Response& response) = 0;
};

// Builds the handler of a new connection; runs on that connection's thread,
// so it must be safe to call from several threads at once.
using ConnectionHandlerFactory = std::function<std::unique_ptr<ConnectionHandler>(const ConnectionInfo&)>;
// One function serving every request of every connection (any thread).
using RequestHandler = std::function<void(Request&, Response&)>;
// Decides how a new connection is spoken to, on the connection's thread and
// before any request is read (e.g. by sniffing the first byte with
// SocketTransport::peek). Returns nullptr to serve `plain` as it is, or a
// transport layered on `plain` (e.g. a TLS session). The server owns `plain`
// for the connection's whole life, registered for abort before the wrapper
// runs, so HTTPServer::close() wakes a wrapper that waits on it; a returned
// transport is destroyed before `plain`, and its abort() must abort `plain`.
// Throwing drops the connection (logged at debug level).
using TransportWrapper = std::function<std::unique_ptr<Transport>(SocketTransport& plain)>;

// One line of the access log: what was asked and what was answered.
struct AccessRecord {
  std::string clientAddress;
  std::string method;
  std::string target;
  int version = 11;
  int status = 0;
  uint64_t bodyBytes = 0;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  int backlog = 128;
  // Request line plus header fields, in bytes; beyond it: 431.
  size_t maxHeaderBytes = 32 * 1024;
  // Connections served at once (see above for who gives way beyond it).
  size_t maxConnections = 128;
  // Connections that may be long-lived streams at once; part of maxConnections.
  size_t maxStreams = 32;
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // How long the header block of a request may take: for a connection's first
  // request counted from the accept (so it also bounds the wait for the first
  // byte), for later requests from their first byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(20)};
  // How long one read of a request body may wait.
  std::chrono::milliseconds bodyReadTimeout{std::chrono::seconds(60)};
  // How long a write may make no progress before the client counts as gone.
  std::chrono::milliseconds sendStallTimeout{std::chrono::seconds(60)};
  // Unread request-body bytes the server discards to keep a connection
  // alive; a larger remainder closes the connection instead.
  size_t maxDrainBytes = 64 * 1024;
  // SO_SNDBUF of accepted sockets; 0 keeps the kernel's auto-tuning.
  int sendBufferBytes = 0;
  // Name of the connection threads (at most 15 characters are used).
  std::string threadName = "http-conn";
  // Called after every answered request (any connection thread).
  std::function<void(const AccessRecord&)> accessLog;
  TransportWrapper wrapTransport;
};

class HTTPServer {
 public:
  // Binds and listens at once (SO_REUSEADDR; never SO_REUSEPORT). Throws
  // core::OvdError with the reason when the address cannot be used.
  HTTPServer(ServerOptions options, ConnectionHandlerFactory factory);
  HTTPServer(ServerOptions options, RequestHandler handler);
  // shutdown() and close(). Must not run on one of this server's threads.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The bound address and port (the chosen one when 0 was asked).
  const std::string& host() const;
  uint16_t port() const;

  // Accepts connections on the calling thread until shutdown(); returns at
  // once when shutdown() already ran. Call it from one thread at a time.
  void serveForever();
  // Stops serveForever() and waits until it has returned. Callable from any
  // thread except the serving one, any number of times, also before
  // serveForever() started. Running connections go on.
  void shutdown();
  // Stops accepting for good, closes the listening socket, aborts every
  // running connection (their writes and reads fail with ClientDisconnected
  // and their AbortSignal fires) and waits until their threads have ended,
  // except the calling thread's own connection. Idempotent.
  void close();

  // Connections being served now.
  size_t activeConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovd::http
