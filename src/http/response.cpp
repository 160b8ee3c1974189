/*
 * Builds and sends one HTTP/1.1 answer over a Transport. A handler calls setStatus, then
 * addHeader, then either send for a fixed body or beginBody followed by write, writeFile or
 * writeChunk, and finally end. openBody chooses the framing, settles the Connection field and
 * renders the header block. That block is held back until the first body bytes, flush or end send
 * it. Failed writes set broken_, which together with closeRequested_ and the request's preference
 * decides keepAlive. AbortSignal is a mutex-guarded set of callbacks that run once on trigger.
 */
#include "http/response.h"

#include <stdexcept>

#include "core/json.h"
#include "core/logging.h"
#include "http/errors.h"
#include "http/url.h"
#include "http/request.h"
#include "http/template_mixin.h"
#include "http/transport.h"

namespace ovd::http {

namespace {

// Letters, digits and this set of symbols are the only characters addHeader accepts in a field
// name.
bool isTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would stop the view before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}



// 1xx, 204 and 304 answers never carry a body, so openBody gives them no framing fields.
bool isBodiless(int status) { return status < 200 || status == 204 || status == 304; }


const core::Logger& logger() {
  static const core::Logger log = core::getLogger("ovd.http");
  return log;
}

}  // namespace

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string errorPageHTML(int status, std::string_view message) {
  std::string phrase(reasonPhrase(status));
  std::string text = message.empty() ? phrase : std::string(message);
  return "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
         "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
         "        <p>Error code: " +
         std::to_string(status) + "</p>\n        <p>Message: " + escapeHTML(text) +
         ".</p>\n        <p>Error code explanation: " + std::to_string(status) + " - " +
         escapeHTML(phrase) + ".</p>\n    </body>\n</html>\n";
}

bool AbortSignal::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

uint64_t AbortSignal::add(std::function<void()> callback) {
  std::unique_lock lock(mutex_);
  // Once aborted, the callback runs at once, outside the lock, and gets token 0 instead of being
  // stored.
  if (aborted_) {
    lock.unlock();
    callback();
    return 0;
  }
  uint64_t token = nextToken_++;
  callbacks_.emplace(token, std::move(callback));
  return token;
}

void AbortSignal::remove(uint64_t token) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(token);
}

void AbortSignal::trigger() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (aborted_) return;
    aborted_ = true;
    // The callbacks are moved out under the lock and run after it is released, and aborted_ makes
    // trigger act only once.
    callbacks.swap(callbacks_);
  }
  for (auto& [token, callback] : callbacks) callback();
}

Response::Response(Transport& transport, const Request& request, ResponseHooks* hooks,
                   AbortSignal* abortSignal)
    : transport_(transport),
      request_(request),
      hooks_(hooks),
      abortSignal_(abortSignal ? abortSignal : &ownSignal_),
      head_(request.isHead()) {}

void Response::requireStatus(const char* operation) const {
  if (status_ == 0) throw std::logic_error(std::string(operation) + " before setStatus()");
}

void Response::setStatus(int status, std::string_view reason) {
  // Until the header block has gone out, calling setStatus again starts the answer over. It drops
  // the fields, the rendered block and the framing chosen so far.
  if (headersSent_ || finished_) throw std::logic_error("setStatus() after the header block was sent");
  if (status < 100 || status > 999) throw std::invalid_argument("HTTP status out of range");
  if (hasLineBreakOrNul(reason)) throw std::invalid_argument("Reason phrase with a line break");
  status_ = status;
  reason_ = reason.empty() ? std::string(reasonPhrase(status)) : std::string(reason);
  headers_.clear();
  headerBlock_.clear();
  framing_ = Framing::None;
  declaredLength_ = 0;
  bodyOpen_ = false;
  if (hooks_) hooks_->afterStatusLine(*this);
}

void Response::addHeader(std::string_view name, std::string_view value) {
  requireStatus("addHeader()");
  if (bodyOpen_) throw std::logic_error("addHeader() after the header block was closed");
  if (name.empty()) throw std::invalid_argument("Empty header name");
  for (char c : name) {
    if (!isTokenChar(c)) throw std::invalid_argument("Invalid header name: " + std::string(name));
  }
  if (hasLineBreakOrNul(value))
    throw std::invalid_argument("Header value with a line break: " + std::string(name));
  headers_.add(std::string(name), std::string(value));
}

void Response::closeAfter() {
  closeRequested_ = true;
  // If the body is already open or a Connection field exists, only the flag is set, and openBody
  // turns it into willClose.
  if (status_ != 0 && !bodyOpen_ && !headers_.contains("Connection")) headers_.add("Connection", "close");
}

void Response::openBody(std::optional<uint64_t> contentLength, bool impliedEmpty) {
  requireStatus("beginBody()");
  if (bodyOpen_) throw std::logic_error("beginBody() called twice");

  // Framing is chosen in this order: a bodiless status, an explicit chunked Transfer-Encoding, an
  // explicit Content-Length, a known or implied-empty length, chunked for HTTP/1.1, or else until
  // close.
  if (isBodiless(status_)) {
    framing_ = Framing::None;
  } else {
    auto te = headers_.get("Transfer-Encoding");
    auto cl = headers_.get("Content-Length");
    if (te && headerListsToken(*te, "chunked")) {
      framing_ = Framing::Chunked;
    } else if (cl) {
      auto declared = parseDecimalDigits(*cl);
      if (!declared) throw std::logic_error("Invalid Content-Length field: " + *cl);
      // A HEAD answer may declare the length of the body it would have sent, so the mismatch check
      // is skipped for it.
      if (contentLength && !head_ && static_cast<uint64_t>(*declared) != *contentLength) {
        throw std::logic_error("Content-Length field disagrees with the body size");
      }
      framing_ = Framing::Length;
      declaredLength_ = static_cast<uint64_t>(*declared);
    } else if (contentLength || impliedEmpty) {
      framing_ = Framing::Length;
      declaredLength_ = contentLength.value_or(0);
      headers_.add("Content-Length", std::to_string(declaredLength_));
    } else if (request_.version() >= 11) {
      framing_ = Framing::Chunked;
      headers_.add("Transfer-Encoding", "chunked");
    } else {
      // HTTP/1.0 has no chunked coding, so the body's end can only be marked by closing the
      // connection.
      framing_ = Framing::UntilClose;
      closeRequested_ = true;
    }
  }
  // The hook may add fields; it must not start the answer over.
  if (hooks_) hooks_->beforeEndHeaders(*this);

  auto connection = headers_.get("Connection");
  if (connection && headerListsToken(*connection, "close")) closeRequested_ = true;
  // A Connection field is added only when it differs from the version's default. HTTP/1.1 gets
  // "close" when closing, and HTTP/1.0 gets "keep-alive" when staying open.
  bool willClose = closeRequested_ || !request_.keepAlive();
  if (!connection) {
    if (willClose && request_.version() >= 11) headers_.add("Connection", "close");
    if (!willClose && request_.version() < 11) headers_.add("Connection", "keep-alive");
  }
  if (willClose) closeRequested_ = true;

  std::string& block = headerBlock_;
  block.clear();
  block.reserve(256);
  // The status line always says HTTP/1.1, whatever version the request used.
  block += "HTTP/1.1 ";
  block += std::to_string(status_);
  block += ' ';
  block += reason_;
  block += "\r\n";
  for (const auto& [name, value] : headers_.items()) {
    block += name;
    block += ": ";
    block += value;
    block += "\r\n";
  }
  block += "\r\n";
  // The block is only rendered here; sendPieces, writeFile or end sends it with the first bytes
  // that follow.
  bodyOpen_ = true;
}

void Response::beginBody(std::optional<uint64_t> contentLength) { openBody(contentLength, false); }

void Response::sendPieces(const void* data, size_t size) {
  char chunkHeader[24];
  ConstBuffer pieces[4];
  size_t count = 0;
  // Up to four buffers go out in one writeAll call: the pending header block, the chunk size line,
  // the data and the chunk's closing CRLF.
  if (!headersSent_ && !headerBlock_.empty()) pieces[count++] = {headerBlock_.data(), headerBlock_.size()};
  // Zero-length data is never framed as a chunk, because a chunk of size 0 would end the body.
  bool chunked = framing_ == Framing::Chunked && size > 0;
  if (chunked) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    char digits[17];
    int n = 0;
    size_t v = size;
    // Writes the size in uppercase hex, least significant digit first, then reverses it; 300 bytes
    // gives "12C\r\n".
    do {
      digits[n++] = HEX[v & 15];
      v >>= 4;
    } while (v != 0);
    size_t len = 0;
    while (n > 0) chunkHeader[len++] = digits[--n];
    chunkHeader[len++] = '\r';
    chunkHeader[len++] = '\n';
    pieces[count++] = {chunkHeader, len};
  }
  if (size > 0) pieces[count++] = {data, size};
  if (chunked) pieces[count++] = {"\r\n", 2};
  if (count == 0) return;
  // headersSent_ is set before the write so a failed attempt never resends the block. broken_ then
  // stops the connection from being reused.
  headersSent_ = true;
  try {
    transport_.writeAll(pieces, count);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

void Response::write(const void* data, size_t size) {
  if (!bodyOpen_) throw std::logic_error("write() before beginBody()");
  if (finished_) throw std::logic_error("write() after end()");
  // For HEAD or a bodiless status the data is discarded, and only the header block is pushed out.
  if (head_ || framing_ == Framing::None) {
    flush();
    return;
  }
  // bodyBytes_ never exceeds declaredLength_, so this subtraction cannot wrap.
  if (framing_ == Framing::Length && size > declaredLength_ - bodyBytes_) {
    throw std::logic_error("Body longer than its Content-Length");
  }
  if (size == 0) return;
  sendPieces(data, size);
  bodyBytes_ += size;
}

uint64_t Response::writeFile(int fd, uint64_t offset, uint64_t length) {
  if (!bodyOpen_) throw std::logic_error("writeFile() before beginBody()");
  if (finished_) throw std::logic_error("writeFile() after end()");
  if (head_ || framing_ == Framing::None) {
    flush();
    return length;
  }
  // sendFile cannot add chunk framing, so files can be sent only with a fixed length.
  if (framing_ == Framing::Chunked) throw std::logic_error("writeFile() on a chunked answer");
  if (framing_ == Framing::Length && length > declaredLength_ - bodyBytes_) {
    throw std::logic_error("Body longer than its Content-Length");
  }
  if (length == 0) return 0;
  // The header block is handed to sendFile as a prefix if it has not been sent yet, so both go out
  // together.
  std::string_view prefix = headersSent_ ? std::string_view() : std::string_view(headerBlock_);
  headersSent_ = true;
  uint64_t sent = 0;
  try {
    sent = transport_.sendFile(prefix, fd, offset, length);
  } catch (...) {
    broken_ = true;
    throw;
  }
  bodyBytes_ += sent;
  // A short send leaves the body incomplete, so the connection must not be reused.
  if (sent < length) broken_ = true;
  return sent;
}

void Response::flush() {
  if (!bodyOpen_ || headersSent_) return;
  sendPieces(nullptr, 0);
}

void Response::end() {
  if (finished_) return;
  // A handler that never opened the body gets an implied empty one, so the answer still carries
  // "Content-Length: 0".
  if (!bodyOpen_) openBody(std::nullopt, true);
  finished_ = true;
  if (framing_ == Framing::Chunked && !head_) {
    static constexpr char LAST[] = "0\r\n\r\n";
    ConstBuffer pieces[2];
    size_t count = 0;
    if (!headersSent_) pieces[count++] = {headerBlock_.data(), headerBlock_.size()};
    // The zero-size last chunk ends a chunked body, and it is sent together with the header block
    // if that is still pending.
    pieces[count++] = {LAST, 5};
    headersSent_ = true;
    try {
      transport_.writeAll(pieces, count);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return;
  }
  flush();
  // A fixed-length body that stops short cannot be completed on this connection, so it is logged
  // and marked broken.
  if (framing_ == Framing::Length && !head_ && bodyBytes_ < declaredLength_) {
    logger().warning("Answer ended {} bytes short of its Content-Length; closing the connection",
                     declaredLength_ - bodyBytes_);
    broken_ = true;
  }
}

void Response::abandon() {
  broken_ = true;
  finished_ = true;
}

void Response::writeChunk(std::string_view data) {
  if (!bodyOpen_ || framing_ != Framing::Chunked)
    throw std::logic_error("writeChunk() on an answer that is not chunked");
  write(data);
}

void Response::finishChunked() {
  if (!bodyOpen_ || framing_ != Framing::Chunked)
    throw std::logic_error("finishChunked() on an answer that is not chunked");
  end();
}

// Reuse needs a finished answer with no failed write, no close request, and a client willing to
// keep the connection.
bool Response::keepAlive() const { return finished_ && !broken_ && !closeRequested_ && request_.keepAlive(); }

void Response::sendBytes(std::string_view payload, std::string_view contentType,
                         const util::HTTPHeaders* extraHeaders, int status) {
  setStatus(status);
  addHeader("Content-Type", contentType);
  addHeader("Content-Length", std::to_string(payload.size()));
  if (extraHeaders) {
    // Extra fields are added after Content-Type and Content-Length, so they pass the same name and
    // value checks.
    for (const auto& [name, value] : extraHeaders->items()) addHeader(name, value);
  }
  send(payload);
}

void Response::sendJSON(int status, const core::Value& data, std::optional<bool> keepAlive) {
  std::string body = core::dumpJSON(data);
  setStatus(status);
  addHeader("Content-Type", "application/json");
  addHeader("Content-Length", std::to_string(body.size()));
  // An absent keepAlive adds nothing and leaves the choice to openBody.
  sendConnectionHeader(keepAlive);
  send(body);
}

void Response::sendText(int status, std::string_view reason, std::string_view message,
                        std::optional<bool> keepAlive) {
  setStatus(status, reason);
  addHeader("Content-Type", "text/plain; charset=utf-8");
  addHeader("Content-Length", std::to_string(message.size()));
  sendConnectionHeader(keepAlive);
  send(message);
}

void Response::sendConnectionHeader(std::optional<bool> keepAlive) {
  if (!keepAlive) return;
  if (*keepAlive) {
    addHeader("Connection", "keep-alive");
  } else {
    addHeader("Connection", "close");
    closeRequested_ = true;
  }
}

void Response::handle404(std::optional<std::string_view> message) {
  if (message) logger().debug("{}", *message);
  setStatus(404);
  addHeader("Content-Type", "text/html");
  // The body is always the literal "404"; message is only logged at debug level.
  addHeader("Content-Length", "3");
  send("404");
}

void Response::handleForbidden(std::string_view message) {
  setStatus(403);
  addHeader("Content-Type", "text/plain; charset=utf-8");
  addHeader("Content-Length", std::to_string(message.size()));
  send(message);
}

void Response::handleForbiddenHead(std::string_view message) {
  setStatus(403);
  addHeader("Content-Type", "text/plain; charset=utf-8");
  addHeader("Content-Length", std::to_string(message.size()));
  // The length of message is declared but no body is written. Because of head_, a HEAD request
  // skips the short-body check in end().
  end();
}

void Response::sendError(int status, std::string_view message) {
  std::string body = errorPageHTML(status, message);
  setStatus(status);
  addHeader("Content-Type", "text/html;charset=utf-8");
  addHeader("Content-Length", std::to_string(body.size()));
  // Error answers always close the connection, whatever the request asked for.
  addHeader("Connection", "close");
  closeRequested_ = true;
  send(body);
}

void Response::send(std::string_view body) {
  // Passing the size lets openBody add Content-Length when no length field was set. A preset field
  // must then agree with the size, except on HEAD.
  openBody(body.size(), false);
  // Even with nothing to write, end() still sends the header block through flush.
  if (!head_ && framing_ != Framing::None) {
    if (framing_ == Framing::Length && body.size() > declaredLength_) {
      throw std::logic_error("Body longer than its Content-Length");
    }
    if (!body.empty()) {
      sendPieces(body.data(), body.size());
      bodyBytes_ += body.size();
    }
  }
  end();
}

}  // namespace ovd::http
