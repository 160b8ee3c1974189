// The head of an HTTP request as the share server reads it: Beast's request
// parser with the limits HTTPServer sets (header block bounded by
// ServerOptions::maxHeaderBytes, no body limit, only HTTP/1.0 and 1.1), the
// Request a handler then sees (path, query, keep-alive, body framing), the
// body read through the parser in the caller's buffer, and what handlers make
// of the body and the Range field.
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/errors.h"
#include "http/range_resolver.h"
#include "http/request.h"
#include "http/server.h"
#include "http/url.h"

namespace bhttp = boost::beast::http;
using namespace ovd;

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Body bytes read per request at most: enough to run through chunk framing.
constexpr size_t MAX_BODY_READ = 64 * 1024;

// Feeds `bytes` to the parser until the header block is complete. False when
// it is incomplete or malformed (the server answers 400, 431 or 505, or
// waits for more).
bool parseHead(Parser& parser, std::string_view& bytes) {
  while (!parser.is_header_done()) {
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec) return false;  // need_more included: the head never completes
    if (used == 0) return false;
  }
  return true;
}

// Reads the body through the parser the way the server's body source does:
// the caller's buffer is handed to the parser for each read.
std::string readBody(Parser& parser, std::string_view bytes) {
  std::string body;
  char scratch[4096];
  while (!parser.is_done() && body.size() < MAX_BODY_READ) {
    auto& b = parser.get().body();
    b.data = scratch;
    b.size = sizeof scratch;
    b.more = true;
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    size_t n = sizeof scratch - parser.get().body().size;
    FUZZ_CHECK(n <= sizeof scratch);
    body.append(scratch, n);
    parser.get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec) break;  // malformed chunk framing or the input ended inside the body
    if (used == 0 && n == 0) {
      // All input consumed: an end of stream ends a body without framing.
      if (bytes.empty()) parser.put_eof(ec);
      break;
    }
  }
  return body;
}

void checkRange(const http::Request& request) {
  auto header = request.header("Range");
  for (std::optional<int64_t> size :
       {std::optional<int64_t>{}, std::optional<int64_t>{0}, std::optional<int64_t>{1},
        std::optional<int64_t>{4096}, std::optional<int64_t>{std::numeric_limits<int64_t>::max()}}) {
    http::RangePlan plan = http::RangeResolver::plan(header, size, http::MalformedRange::Reject);
    if (plan.outcome == http::RangeOutcome::Partial) {
      FUZZ_CHECK(size && plan.range.end);
      FUZZ_CHECK(0 <= plan.range.start && plan.range.start <= *plan.range.end && *plan.range.end < *size);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(http::ServerOptions{}.maxHeaderBytes));
  parser.body_limit(boost::none);
  if (!parseHead(parser, bytes)) return 0;
  auto& message = parser.get();
  if (message.version() != 10 && message.version() != 11) return 0;

  util::HTTPHeaders headers;
  size_t headerBytes = 0;
  for (const auto& field : message) {
    headers.add(std::string(field.name_string()), std::string(field.value()));
    headerBytes += field.name_string().size() + field.value().size();
  }
  FUZZ_CHECK(headerBytes <= http::ServerOptions{}.maxHeaderBytes);

  http::Request request(std::string(message.method_string()), std::string(message.target()), headers,
                        message.version());
  // The path starts the target's path part and never carries the query.
  FUZZ_CHECK(!request.path().empty());
  FUZZ_CHECK(request.path().find('?') == std::string::npos);
  FUZZ_CHECK(request.queryString().find('#') == std::string::npos);
  (void)request.keepAlive();
  if (auto length = request.contentLength()) {
    FUZZ_CHECK(*length <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  }
  bool announced = request.hasBody();
  (void)announced;
  for (const auto& [name, values] : request.query()) FUZZ_CHECK(!values.empty());
  checkRange(request);

  // Percent-encoding a decoded path and decoding it again gives it back.
  std::string decoded = http::urlDecode(request.path());
  FUZZ_CHECK(http::urlDecode(http::urlEncode(decoded, "")) == decoded);

  std::string body = parser.is_done() ? std::string() : readBody(parser, bytes);
  http::StringBodySource source(body);
  http::Request withBody(std::string(message.method_string()), std::string(message.target()), headers,
                         message.version(), {}, 0, &source);
  try {
    core::Value json = withBody.readJSONBody(MAX_BODY_READ);
    (void)json;
  } catch (const http::HTTPException& e) {
    FUZZ_CHECK(e.status() == 400 || e.status() == 413);
  }
  http::StringBodySource formSource(body);
  http::Request formRequest(std::string(message.method_string()), std::string(message.target()), headers,
                            message.version(), {}, 0, &formSource);
  try {
    (void)formRequest.readFormBody(MAX_BODY_READ);
  } catch (const http::HTTPException& e) {
    FUZZ_CHECK(e.status() == 413);
  }
  return 0;
}
