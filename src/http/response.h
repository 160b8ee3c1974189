// The answer writer handed to a request handler.
//
// A handler sets the status line, adds header fields in the order they must
// appear, then either sends a whole body or streams one. The header block is
// held back until the first body bytes (or flush()/end()) so that it leaves
// in the same system call as the first piece of the body. Body bytes are
// written straight from the caller's memory, with no copy and no allocation
// per write. For HEAD requests the header block is sent and every body byte
// is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "util/http_session.h"

namespace ovd::http {

class Request;
class Response;
class Transport;

// The reason phrase the server uses when a handler gives none ("Not Found");
// "Unknown" for codes without one.
std::string_view reasonPhrase(int status);

// The standard HTML error page for `status` with an optional message
// (HTML-escaped), as the server sends it for its own errors.
std::string errorPageHTML(int status, std::string_view message = {});

// Set when the server aborts a connection (shutdown), so that a handler
// waiting on something other than the socket can stop early.
class AbortSignal {
 public:
  bool aborted() const;
  // Runs `callback` when the connection is aborted, on the aborting thread
  // (at once when that already happened). It must be quick and must not
  // throw. Returns a token for remove().
  uint64_t add(std::function<void()> callback);
  void remove(uint64_t token);
  // Marks the signal and runs the callbacks; later calls do nothing.
  void trigger();

 private:
  mutable std::mutex mutex_;  // guards every field below
  bool aborted_ = false;
  uint64_t nextToken_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

// Lets a connection handler place its own fields around a route's: the
// first hook runs whenever a status line is set (fields added there come
// first), the second just before the header block is closed (fields added
// there come after the route's, before a "Connection" field the writer may
// add itself).
class ResponseHooks {
 public:
  virtual ~ResponseHooks() = default;
  virtual void afterStatusLine(Response&) {}
  virtual void beforeEndHeaders(Response&) {}
};

class Response {
 public:
  // `transport`, `request`, `hooks` and `abortSignal` must outlive the
  // response; `hooks` and `abortSignal` may be null.
  Response(Transport& transport, const Request& request, ResponseHooks* hooks = nullptr,
           AbortSignal* abortSignal = nullptr);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Starts the answer afresh: status code and reason phrase (the standard
  // phrase when empty; any UTF-8 text without CR or LF), dropping fields
  // added before, then runs the afterStatusLine hook. Throws std::logic_error
  // once the header block was sent.
  void setStatus(int status, std::string_view reason = {});
  // Appends a header field. Throws std::invalid_argument for a name that is
  // not a token or a value with CR, LF or NUL, and std::logic_error before
  // setStatus() or after the header block was closed by beginBody()/send().
  void addHeader(std::string_view name, std::string_view value);
  bool hasHeader(std::string_view name) const { return headers_.contains(name); }
  std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
  const util::HTTPHeaders& headers() const { return headers_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

  // Sends the header block and `body` (HEAD: the block only, with the length
  // of `body`) in one write, and ends the answer. A Content-Length field set
  // by the caller must equal the body size (std::logic_error otherwise).
  void send(std::string_view body);

  // Closes the header block for a streamed body. With a length, a
  // Content-Length field is added unless the caller set one (which must then
  // agree); without one, the caller's Content-Length or chunked
  // Transfer-Encoding is used, else "Transfer-Encoding: chunked" is added
  // (HTTP/1.0 clients: no framing and the connection closes after the body).
  // Statuses 1xx, 204 and 304 never carry a body or framing fields.
  void beginBody(std::optional<uint64_t> contentLength);
  // Sends body bytes (one chunk each when chunked; an empty write sends
  // nothing). Throws ClientDisconnected (SendTimeout for a stalled client)
  // when the client is gone, and std::logic_error for bytes beyond the
  // declared Content-Length or before beginBody().
  void write(const void* data, size_t size);
  void write(std::string_view data) { write(data.data(), data.size()); }
  // Sends up to `length` body bytes of the open file `fd` from `offset`
  // through Transport::sendFile (on a plain socket: from the page cache,
  // without a copy), with the header block if it is still held back. Returns
  // the bytes sent and counts them in bodyBytesSent(); fewer than `length`
  // only when the file ended first, which leaves the answer short of its
  // length (the caller then fails the transfer). Bytes beyond the declared
  // Content-Length or a chunked answer throw std::logic_error; a send fails
  // like write(). For HEAD (and a status without a body) only the header
  // block goes out and `length` is returned, as write() drops bytes.
  uint64_t writeFile(int fd, uint64_t offset, uint64_t length);
  // Sends the header block now if it is still held back.
  void flush();
  // Ends the answer: the last chunk when chunked; a body shorter than its
  // Content-Length makes the server close the connection. Without
  // beginBody(), the answer has no body (Content-Length 0 unless the caller
  // set framing fields, as a HEAD answer does). Idempotent.
  void end();
  // Gives up on a started answer: nothing more is sent (no last chunk) and
  // the server closes the connection, so the client sees a truncated body.
  void abandon();

  // One HTTP/1.1 chunk: the length in upper-case hexadecimal, CR LF, the
  // data, CR LF. The answer must have been opened chunked.
  void writeChunk(std::string_view data);
  // The last chunk ("0", CR LF, CR LF): end() of a chunked answer.
  void finishChunked();

  // Asks for the connection to be closed after this answer; before the header
  // block is closed this also adds "Connection: close".
  void closeAfter();

  // Status, Content-Type, Content-Length, `extraHeaders`, then the body.
  void sendBytes(std::string_view payload, std::string_view contentType = "text/plain; charset=utf-8",
                 const util::HTTPHeaders* extraHeaders = nullptr, int status = 200);
  // JSON (UTF-8, non-ASCII kept) with Content-Type "application/json".
  void sendJSON(int status, const core::Value& data, std::optional<bool> keepAlive = std::nullopt);
  // Plain text with a custom reason phrase.
  void sendText(int status, std::string_view reason, std::string_view message,
                std::optional<bool> keepAlive = std::nullopt);
  // Absent: nothing; true: "Connection: keep-alive"; false: "Connection:
  // close" (and the connection closes after this answer).
  void sendConnectionHeader(std::optional<bool> keepAlive);
  // Logs `message` at debug level; 404 with Content-Type "text/html" and the
  // body "404".
  void handle404(std::optional<std::string_view> message = std::nullopt);
  // 403, "text/plain; charset=utf-8", Content-Length of the message, and the
  // message as body (none for HEAD).
  void handleForbidden(std::string_view message = "Disabled by server policy");
  // The same fields, never a body.
  void handleForbiddenHead(std::string_view message = "Disabled by server policy");
  // The standard error page (see errorPageHTML) with "Connection: close".
  void sendError(int status, std::string_view message = {});

  // The request this answers.
  const Request& request() const { return request_; }
  bool isHead() const { return head_; }
  // Whether setStatus() has been called.
  bool started() const { return status_ != 0; }
  // Whether any byte of the header block has reached the transport.
  bool headersSent() const { return headersSent_; }
  bool bodyOpen() const { return bodyOpen_; }
  bool finished() const { return finished_; }
  // Body bytes sent so far (0 for HEAD).
  uint64_t bodyBytesSent() const { return bodyBytes_; }
  // Whether another request may follow on this connection: the answer is
  // complete, nobody asked to close, and the client allows keep-alive.
  bool keepAlive() const;
  AbortSignal& abortSignal() { return *abortSignal_; }

  // Asks the server to treat this connection as a long-lived stream (an
  // event stream): it then counts against the server's smaller stream budget
  // and is never closed to make room for others. False when that budget is
  // spent; the caller should then answer 503. Without a server (tests) true.
  bool enterLongLivedStream() { return !streamGate_ || streamGate_(); }
  // Set by the server before the handler runs.
  void setStreamGate(std::function<bool()> gate) { streamGate_ = std::move(gate); }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  void requireStatus(const char* operation) const;
  void openBody(std::optional<uint64_t> contentLength, bool impliedEmpty);
  void sendPieces(const void* data, size_t size);

  Transport& transport_;
  const Request& request_;
  ResponseHooks* hooks_;
  AbortSignal ownSignal_;
  AbortSignal* abortSignal_;
  bool head_;

  int status_ = 0;
  std::string reason_;
  util::HTTPHeaders headers_;
  std::string headerBlock_;  // the serialized header block until it is sent
  Framing framing_ = Framing::None;
  uint64_t declaredLength_ = 0;  // with Framing::Length
  uint64_t bodyBytes_ = 0;
  bool bodyOpen_ = false;
  bool headersSent_ = false;
  bool finished_ = false;
  bool broken_ = false;          // the answer cannot be completed: close afterwards
  bool closeRequested_ = false;  // close after the answer
  std::function<bool()> streamGate_;
};

}  // namespace ovd::http
