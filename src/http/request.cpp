/*
 * Builds a request from its parsed parts. The constructor splits the target into a path, a raw
 * query string and decoded parameters once, so later accessors only return stored fields. The body
 * is pulled lazily through a BodySource, either streamed with readSome or read once by
 * readRequestBody. readRequestBody caches its text for the JSON and form readers.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "core/json.h"
#include "http/errors.h"
#include "http/url.h"

namespace ovd::http {

namespace {



}  // namespace

size_t StringBodySource::readSome(char* data, size_t size) {
  // Copies whatever remains, up to size, so later calls return 0 once offset_ reaches the end.
  size_t n = std::min(size, body_.size() - offset_);
  std::memcpy(data, body_.data() + offset_, n);
  offset_ += n;
  return n;
}

Request::Request(std::string method, std::string target, util::HTTPHeaders headers, int version,
                 std::string clientAddress, uint16_t clientPort, BodySource* body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      version_(version),
      clientAddress_(std::move(clientAddress)),
      clientPort_(clientPort),
      body_(body) {
  std::string_view rest = target_;
  // Absolute form ("GET http://host/path"): keep the path and the query.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && asciiIEquals(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
      break;
    }
  }
  size_t q = rest.find('?');
  path_ = std::string(rest.substr(0, q));
  if (path_.empty()) path_.push_back('/');  // not `= "/"`: GCC 12 warns falsely (-Wrestrict)
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    // Anything from '#' onward is dropped from the query.
    size_t hash = query.find('#');
    queryString_ = std::string(query.substr(0, hash));
  }
  query_ = parseQueryString(queryString_);
}

bool Request::keepAlive() const {
  auto connection = headers_.get("Connection");
  // HTTP/1.1 keeps the connection unless "close" is listed; earlier versions keep it only when
  // "keep-alive" is listed.
  if (version_ >= 11) return !(connection && headerListsToken(*connection, "close"));
  return connection && headerListsToken(*connection, "keep-alive");
}

std::optional<uint64_t> Request::contentLength() const {
  auto value = headers_.get("Content-Length");
  if (!value) return std::nullopt;
  auto parsed = parseDecimalDigits(*value);
  if (!parsed) return std::nullopt;
  // parseDecimalDigits rejects signs and values above INT64_MAX, so this cast never sees a
  // negative number.
  return static_cast<uint64_t>(*parsed);
}

bool Request::hasBody() const {
  auto te = headers_.get("Transfer-Encoding");
  if (te && headerListsToken(*te, "chunked")) return true;
  auto length = contentLength();
  return length && *length > 0;
}

size_t Request::readSome(char* data, size_t size) {
  if (!body_ || size == 0) return 0;
  return body_->readSome(data, size);
}

const std::string& Request::readRequestBody(size_t maxBytes) {
  // Later calls return the cached text whatever their maxBytes, because the body can only be read
  // from the source once.
  if (bodyText_) return *bodyText_;
  std::string text;
  if (body_ && hasBody()) {
    auto declared = contentLength();
    // A declared length over the limit fails before any byte is read. The check in the loop
    // catches chunked bodies and bodies that run past their declared length.
    if (declared && *declared > maxBytes) throw HTTPException(413, "Request body too large");
    if (declared) text.reserve(static_cast<size_t>(*declared));
    char buffer[16384];
    for (;;) {
      size_t n = body_->readSome(buffer, sizeof buffer);
      if (n == 0) break;
      if (text.size() + n > maxBytes) throw HTTPException(413, "Request body too large");
      text.append(buffer, n);
    }
  }
  bodyText_ = std::move(text);
  return *bodyText_;
}

core::Value Request::readJSONBody(size_t maxBytes) {
  const std::string& text = readRequestBody(maxBytes);
  // An empty or absent body gives an empty object instead of a parse error.
  if (text.empty()) return core::Object{};
  try {
    return core::parseJSON(text);
  } catch (const core::JSONError&) {
    throw HTTPException(400, "Malformed request body");
  }
}

FormData Request::readFormBody(size_t maxBytes) { return parseFormBody(readRequestBody(maxBytes)); }

}  // namespace ovd::http
