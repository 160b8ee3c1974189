/*
 * HTTP client built on libcurl easy handles. HTTPSession keeps a pool of idle handles, adapters
 * mounted by URL prefix (pinning, stall time-out, keep-alive, TLS 1.2, retry policy), session
 * header fields and a proxy, all under one mutex. request() validates the options, merges session
 * and request fields, picks the adapter with the longest matching prefix and runs attempts through
 * Impl::attempt, which configures a handle and lets the callbacks record what happened in a
 * Transfer. The attempt's failure kind decides between retrying, rethrowing, or starting a new
 * pass without credentials after a redirect to another origin.
 */
#include "util/http_session.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "core/interrupt.h"
#include "core/logging.h"
#include "util/report.h"

namespace ovd::util {
namespace {

using Clock = std::chrono::steady_clock;
using Fingerprint = std::array<unsigned char, 32>;

// The redirect budget of a whole request: passes started after a cross-origin redirect get only
// what earlier passes left.
constexpr long MAX_REDIRECTS = 30;
// Counted per attempt over every header block, interim 1xx and redirect blocks included; passing
// it sets tooLarge and aborts the transfer.
constexpr size_t MAX_HEADER_BYTES = 256 * 1024;  // all header blocks of one request together
// release() destroys any returned handle beyond this many, together with the connections it keeps.
constexpr size_t MAX_IDLE_HANDLES = 8;
// Seconds of idleness before the first probe, seconds between probes and unanswered probes before
// the socket fails; only adapters with keepAlive() use them.
constexpr long KEEPALIVE_IDLE_SECONDS = 30;
constexpr long KEEPALIVE_INTERVAL_SECONDS = 10;
constexpr int KEEPALIVE_PROBES = 3;
// Upper bound in seconds for the wait between retries, whatever the backoff factor gives.
constexpr double MAX_BACKOFF_SECONDS = 120;

// Looks the logger up on each call.
core::Logger log() { return core::getLogger("ovd.http"); }

// Byte-wise comparison through std::tolower, so only single-byte letters fold; strings of
// different length never match.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The front loses only spaces and tabs, the back also CR and LF, so a raw header line ending in
// "\r\n" comes out clean.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The URL for log lines: credentials masked and the query and fragment left
// out, since either may carry a token.
std::string loggableURL(const std::string& url) {
  std::string masked = maskCredentials(url);
  auto cut = masked.find_first_of("?#");
  return cut == std::string::npos ? masked : masked.substr(0, cut);
}

// Rejects CR, LF and NUL anywhere, so one field can never become two lines of the request; a name
// must also be non-empty and free of colons, spaces and tabs.
void checkHeaderField(const std::string& name, const std::string& value) {
  auto bad = [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || std::any_of(name.begin(), name.end(), [&](unsigned char c) {
        return bad(c) || c == ':' || c == ' ' || c == '\t';
      })) {
    throw std::invalid_argument("Invalid HTTP header name");
  }
  if (std::any_of(value.begin(), value.end(), bad)) throw std::invalid_argument("Invalid HTTP header value");
}

// Accepts exactly 64 hexadecimal digits of either case, with colons ignored wherever they appear;
// an odd digit count, any other character, or more or fewer than 32 bytes gives absent.
std::optional<Fingerprint> parseFingerprint(const std::string& hex) {
  Fingerprint out{};
  size_t n = 0;
  int high = -1;
  for (unsigned char c : hex) {
    if (c == ':') continue;
    int v = std::isdigit(c)          ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      // Stops at once on a 33rd byte instead of writing past the array.
      if (n == out.size()) return std::nullopt;
      out[n++] = static_cast<unsigned char>(high << 4 | v);
      high = -1;
    }
  }
  if (n != out.size() || high >= 0) return std::nullopt;
  return out;
}

// Hashes the whole DER certificate with SHA-256 and compares in constant time; a missing
// certificate or a digest of another length never matches.
bool certificateMatches(X509* cert, const Fingerprint& pin) {
  if (!cert) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1 || len != pin.size()) return false;
  return CRYPTO_memcmp(md, pin.data(), pin.size()) == 0;
}

// If curl_global_init fails the lambda throws, and std::call_once then leaves the flag unset, so
// the next session tries again.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw core::OvdError("Cannot initialise libcurl");
  });
}

// One pooled easy handle. The pin lives here, not in the request, because the
// TLS context that refers to it belongs to a connection kept in this handle.
struct Handle {
  CURL* curl = nullptr;
  std::optional<Fingerprint> pin;  // the running request's pin
  bool pinMismatch = false;        // set by the checks below when they refuse a server
  // Registered as CURLOPT_ERRORBUFFER on every attempt and cleared before it, so text left from an
  // earlier request is never reported.
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // A failed curl_easy_init throws here, so every Handle holds a usable CURL pointer.
  Handle() : curl(curl_easy_init()) {
    if (!curl) throw core::OvdError("Cannot create an HTTP client handle");
  }
  ~Handle() { curl_easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Replaces OpenSSL's chain verification for a pinned request: the handshake
// goes on only when the peer's leaf certificate is the pinned one. It runs
// while the server's Certificate message is processed, before the client's
// Finished message, so no request byte can follow a refusal.
int verifyPinnedCertificate(X509_STORE_CTX* store, void* arg) {
  // arg is the Handle passed through CURLOPT_SSL_CTX_DATA; only the leaf is compared, so the rest
  // of the chain and the host name play no part.
  auto* handle = static_cast<Handle*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (handle && handle->pin && certificateMatches(leaf, *handle->pin)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // Recording the refusal lets attempt() report a pin mismatch instead of a generic handshake
  // failure.
  if (handle) handle->pinMismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode installPinCheck(CURL*, void* sslContext, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  // libcurl set SSL_VERIFY_NONE because its own verification is off; the
  // handshake only fails on our verdict with SSL_VERIFY_PEER.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // arg is passed on unchanged to verifyPinnedCertificate as the Handle.
  SSL_CTX_set_cert_verify_callback(ctx, verifyPinnedCertificate, arg);
  return CURLE_OK;
}

// The state of one attempt, shared with the libcurl callbacks.
struct Transfer {
  Handle* handle = nullptr;
  const RequestOptions* options = nullptr;
  HTTPResponse* response = nullptr;

  // Set by any callback that catches an exception; attempt() rethrows it as a Final failure before
  // any other diagnosis.
  std::exception_ptr callbackError;  // thrown by a caller's callback
  size_t headerBytes = 0;
  bool headersDelivered = false;
  bool headersShown = false;  // onHeaders was called
  bool streaming = false;
  bool tooLarge = false;
  bool stalled = false;
  bool interrupted = false;
  // Decides whether a failure counts as Connect or Read, which have separate retry budgets.
  bool connected = false;     // a connection was ready for the request
  // Set before the reader is called, so even a failed read makes the attempt unreplayable.
  bool readerUsed = false;    // the body reader was asked for data
  // Any byte already given to onBody makes the attempt unreplayable.
  int64_t bodyDelivered = 0;  // bytes handed to onBody

  // Taken from the request or the adapter, at least 1 ms when set; onSocket also uses it for
  // TCP_USER_TIMEOUT.
  int64_t stallMs = 0;  // 0: no stall detection
  bool keepAlive = false;

  // The origin the request's origin-bound header fields belong to (absent:
  // it carries none). A redirect that leaves it is stopped before its request
  // is sent; where it was going is kept here.
  std::optional<std::string> boundOrigin;
  // Non-empty only when onConnected stopped a hop to another origin; attempt() then returns a
  // Redirect failure carrying it.
  std::string leftToURL;
  std::string leftMethod;
  long redirectsUsed = 0;
  Clock::time_point lastProgress = Clock::now();
  // Start at -1 so the first progress report always counts as movement and starts the stall clock.
  curl_off_t lastDown = -1, lastUp = -1;
};

// Hands the final status and headers to the caller once, and decides whether
// the body is streamed.
bool deliverHeaders(Transfer& t) {
  // Called from the first body chunk, or after a successful transfer for responses with no body
  // bytes (HEAD, 204), so onHeaders runs at most once per attempt.
  if (t.headersDelivered) return true;
  t.headersDelivered = true;
  // Only 2xx bodies go to onBody; any other status is buffered in response.body, bounded by
  // maxBodySize, so error bodies stay readable.
  t.streaming = t.options->onBody && t.response->status >= 200 && t.response->status < 300;
  t.response->streamed = t.streaming;
  if (!t.options->onHeaders) return true;
  // Set before the call, so an onHeaders that throws still makes the attempt unreplayable.
  t.headersShown = true;
  try {
    t.options->onHeaders(*t.response);
    return true;
  } catch (...) {
    t.callbackError = std::current_exception();
    return false;
  }
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  size_t len = size * count;
  t.headerBytes += len;
  if (t.headerBytes > MAX_HEADER_BYTES) {
    t.tooLarge = true;
    // Returning less than the line length makes libcurl abort the transfer.
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return len;
  auto& r = *t.response;
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: an interim 1xx, a redirect or the final response.
    r.headers.clear();
    r.reason.clear();
    // Each block starts from scratch, so the status, reason and fields left are those of the last
    // block, the final response.
    r.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      size_t i = 0;
      for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
        code = code * 10 + (rest[i] - '0');
      // Exactly three leading digits are needed: "HTTP/1.1 404 Not Found" gives 404 and the reason
      // "Not Found", "HTTP/1.1 20x" gives 0, which attempt() replaces with libcurl's code.
      r.status = i == 3 ? code : 0;
      if (rest.size() > 4) r.reason = std::string(trim(rest.substr(4)));
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // Obsolete line folding: the line continues the previous field.
    auto fields = r.headers.items();
    fields.back().second += " " + std::string(trim(line));
    r.headers.clear();
    for (auto& [n, v] : fields) r.headers.add(std::move(n), std::move(v));
    return len;
  }
  auto colon = line.find(':');
  // A line without a colon is ignored rather than failing the response.
  if (colon == std::string_view::npos) return len;
  r.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t onBodyData(char* data, size_t size, size_t count, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  size_t len = size * count;
  // A failing onHeaders ends the transfer before any body byte is handled.
  if (!deliverHeaders(t)) return 0;
  if (t.streaming) {
    try {
      t.options->onBody(std::string_view(data, len));
    } catch (...) {
      t.callbackError = std::current_exception();
      return 0;
    }
    t.bodyDelivered += static_cast<int64_t>(len);
    return len;
  }
  // Aborts as soon as the buffered body would pass maxBodySize, so at most that many bytes are
  // ever kept.
  if (t.response->body.size() + len > t.options->maxBodySize) {
    t.tooLarge = true;
    return 0;
  }
  t.response->body.append(data, len);
  return len;
}

size_t onBodyRead(char* buffer, size_t size, size_t count, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  size_t capacity = size * count;
  t.readerUsed = true;
  try {
    // A return of 0 tells libcurl the body has ended.
    size_t n = t.options->bodyReader(buffer, capacity);
    // A count beyond the buffer would make libcurl read past it, so it is treated as a reader
    // error.
    if (n > capacity) throw std::length_error("Body reader returned more than the buffer holds");
    return n;
  } catch (...) {
    t.callbackError = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int onProgress(void* arg, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(arg);
  // The interrupt is checked on every progress report, so an interruptible request ends soon after
  // the request is made, even with no data moving.
  if (t.options->interruptible && core::interruptRequested()) {
    t.interrupted = true;
    return 1;
  }
  if (t.options->onTick) {
    try {
      t.options->onTick();
    } catch (...) {
      t.callbackError = std::current_exception();
      return 1;
    }
  }
  auto now = Clock::now();
  // Any change in either direction restarts the stall clock; with stallMs 120000, two minutes
  // without a byte in either direction sets stalled and aborts.
  if (downloaded != t.lastDown || uploaded != t.lastUp) {
    t.lastDown = downloaded;
    t.lastUp = uploaded;
    t.lastProgress = now;
  } else if (t.stallMs > 0 &&
             std::chrono::duration_cast<std::chrono::milliseconds>(now - t.lastProgress).count() >=
                 t.stallMs) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

int onSocket(void* arg, curl_socket_t fd, curlsocktype purpose) {
  auto& t = *static_cast<Transfer*>(arg);
  // Only the main connection socket of keep-alive adapters is tuned; failures of setsockopt are
  // ignored and the socket is still used.
  if (purpose != CURLSOCKTYPE_IPCXN || !t.keepAlive) return CURL_SOCKOPT_OK;
#ifdef TCP_KEEPCNT
  int probes = KEEPALIVE_PROBES;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
#ifdef TCP_USER_TIMEOUT
  // Unacknowledged data older than this fails the socket, so a write into a
  // dead connection ends instead of waiting for the kernel's retransmissions.
  if (t.stallMs > 0) {
    // The option takes an unsigned 32-bit value, so larger time-outs are clamped rather than
    // wrapped.
    unsigned int ms = static_cast<unsigned int>(std::min<int64_t>(t.stallMs, UINT32_MAX));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
#endif
  return CURL_SOCKOPT_OK;
}

// Runs once the connection (new or reused, TLS included) is ready and before
// the request is written. For pinned requests it checks the certificate of
// the connection actually used again, which covers connections reused from an
// earlier request and resumed TLS sessions.
int onConnected(void* arg, char*, char*, int, int) {
  // Runs as libcurl's pre-request callback for every hop; connected is set first so any failure
  // after this point counts as a Read failure.
  auto& t = *static_cast<Transfer*>(arg);
  t.connected = true;
  if (t.boundOrigin) {
    // Runs for every hop of a redirect chain: a hop to another origin is not
    // sent with the credentials; request() sends it again without them.
    char* url = nullptr;
    if (curl_easy_getinfo(t.handle->curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url &&
        urlOrigin(url) != t.boundOrigin) {
      t.leftToURL = url;
      char* method = nullptr;
      curl_easy_getinfo(t.handle->curl, CURLINFO_EFFECTIVE_METHOD, &method);
      // A hop whose method cannot be read is taken as a GET.
      t.leftMethod = method ? method : "GET";
      curl_easy_getinfo(t.handle->curl, CURLINFO_REDIRECT_COUNT, &t.redirectsUsed);
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (!t.handle->pin) return CURL_PREREQFUNC_OK;
  struct curl_tlssessioninfo* info = nullptr;
  // A pinned request on a connection whose peer certificate cannot be reached is refused as a
  // mismatch, never let through.
  if (curl_easy_getinfo(t.handle->curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    t.handle->pinMismatch = true;
    return CURL_PREREQFUNC_ABORT;
  }
  X509* cert = SSL_get0_peer_certificate(static_cast<SSL*>(info->internals));
  if (!certificateMatches(cert, *t.handle->pin)) {
    t.handle->pinMismatch = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Owns a curl_slist.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure curl_slist_append keeps the old list intact, so it stays owned here and is freed
    // by the destructor.
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

// The first non-empty variable in the order given wins; empty when none is set.
std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = core::getEnv(n); v && !v->empty()) return *v;
  }
  return {};
}

// How a failed attempt may be retried. Redirect is no failure: a redirect
// left the origin of the request's credentials and the request goes on there
// without them.
enum class FailureKind { Connect, Read, Final, Redirect };

// Connect and Read failures may be retried within their budgets, Final ones are rethrown at once,
// and Redirect carries the hop to continue from.
struct AttemptFailure {
  FailureKind kind;
  std::exception_ptr error;
  // Redirect only: the next hop, its method and the redirects used to get there.
  std::string url = {};
  std::string method = {};
  long redirects = 0;
};

// Builds the exception of type E now, so the message survives the attempt that made it.
template <class E>
AttemptFailure failure(FailureKind kind, const std::string& message) {
  return {kind, std::make_exception_ptr(E(message))};
}

// Codes mapped to TLSError; a pin mismatch is caught earlier through pinMismatch, since it also
// shows up as one of these codes.
bool isTLSFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> urlOrigin(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) throw std::bad_alloc();
  std::optional<std::string> origin;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string s = scheme, h = host;
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "http" || s == "https") origin = s + "://" + h + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return origin;
}

// Fields that are dropped when a redirect leaves the origin they were sent to.
bool isOriginBoundHeader(std::string_view name) {
  return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Cookie") ||
         startsWithIgnoreCase(name, "X-OVD-");
}

// ---- HTTPHeaders ----

void HTTPHeaders::add(std::string name, std::string value) {
  // Keeps duplicates and insertion order; names are not checked here.
  fields_.emplace_back(std::move(name), std::move(value));
}

// The first match keeps its position and takes the new spelling and value, and later matches go:
// [A:1, b:2, a:3] after set("a", "9") is [a:9, b:2].
void HTTPHeaders::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  const std::string& kept = first->first;
  auto index = first - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + index + 1, fields_.end(),
                               [&](const Field& f) { return equalsIgnoreCase(f.first, kept); }),
                fields_.end());
}

// Returns how many fields were removed, zero when none matched.
size_t HTTPHeaders::erase(std::string_view name) {
  auto before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
  return before - fields_.size();
}

// The first field with the name, in any case, wins.
std::optional<std::string> HTTPHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> HTTPHeaders::getAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  return out;
}

// ---- adapters ----

void HTTPAdapter::setPinnedFingerprint(const std::optional<std::string>& fingerprint) {
  // Stores the digest as 64 lowercase hexadecimal digits without colons; an invalid text throws
  // before the old value is touched.
  if (!fingerprint) {
    pinnedFingerprint_.reset();
    return;
  }
  auto bytes = parseFingerprint(*fingerprint);
  if (!bytes)
    throw std::invalid_argument("Invalid certificate fingerprint: expected a hexadecimal SHA-256 digest");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : *bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  pinnedFingerprint_ = hex;
}

PinnedHTTPAdapter::PinnedHTTPAdapter(const std::optional<std::string>& pinnedFingerprint) {
  setPinnedFingerprint(pinnedFingerprint);
}

// Read once on first use; later changes to the environment are not seen.
const StallSettings& StallSettings::fromEnvironment() {
  static const StallSettings settings = [] {
    StallSettings s;
    s.minStallTimeoutSeconds =
        core::getEnv("HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS", s.minStallTimeoutSeconds);
    s.stallSpeedThresholdMBps =
        core::getEnv("HTTP_DEFAULT_STALL_SPEED_THRESHOLD_MBPS", s.stallSpeedThresholdMBps);
    s.tls12Workaround = core::getEnv("OVD_HTTP_TLS12_WORKAROUND", s.tls12Workaround);
    return s;
  }();
  return settings;
}

// The time the chunk needs at the threshold speed, but never less than the minimum: with a 10 s
// minimum, 1 MB/s and a 50 MiB chunk, 52428800 / 1048576 gives 50 s, so 50000 ms. A zero threshold
// or chunk leaves the minimum.
int64_t StallResilientAdapter::calculateStallTimeoutMs(int64_t chunkSize, const StallSettings& settings) {
  double seconds = static_cast<double>(settings.minStallTimeoutSeconds);
  if (settings.stallSpeedThresholdMBps > 0 && chunkSize > 0) {
    seconds =
        std::max(seconds, static_cast<double>(chunkSize) / (settings.stallSpeedThresholdMBps * 1048576.0));
  }
  return static_cast<int64_t>(seconds * 1000);
}

StallResilientAdapter::StallResilientAdapter(std::optional<int64_t> stallTimeoutMs,
                                             std::optional<int64_t> chunkSize,
                                             std::optional<std::vector<std::string>> allowedMethods,
                                             const std::optional<std::string>& pinnedFingerprint,
                                             const StallSettings& settings) {
  // An explicit time-out wins, then one derived from the chunk size, else 120000 ms; an explicit
  // zero or negative value, or a derived one under 1 ms, throws below.
  int64_t ms = stallTimeoutMs ? *stallTimeoutMs
               : chunkSize    ? calculateStallTimeoutMs(*chunkSize, settings)
                              : 120000;
  if (ms < 1) throw std::invalid_argument("The stall time-out must be at least 1 ms");
  stallTimeout_ = std::chrono::milliseconds(ms);
  setPinnedFingerprint(pinnedFingerprint);
  keepAlive_ = true;
  tls12Only_ = settings.tls12Workaround;
  // Only with the TLS 1.2 workaround is the retry policy changed here: two retries in all, at most
  // one per kind, for the given or default methods.
  if (settings.tls12Workaround) {
    retry_.total = 2;
    retry_.connect = 1;
    retry_.read = 1;
    retry_.backoffFactor = 0.5;
    // Stored in upper case because request() compares them against the upper-cased method.
    for (const auto& m : allowedMethods.value_or(std::vector<std::string>{"GET", "PUT", "POST"}))
      retry_.allowedMethods.push_back(upper(m));
  }
}

// ---- session ----

struct HTTPSession::Impl {
  // Fixed at construction.
  std::string caBundle;
  std::string httpProxy, httpsProxy, allProxy;

  // The caBundle and proxy strings above are set once in the constructor and read without it.
  std::mutex mutex;  // guards every field below
  std::vector<std::unique_ptr<Handle>> idle;
  std::vector<std::pair<std::string, HTTPAdapter>> mounts;
  std::optional<ProxyConfig> proxy;
  HTTPHeaders headers;

  // Takes the most recently returned handle, whose connections are likeliest to be alive; a new
  // handle is made outside the lock.
  std::unique_ptr<Handle> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }

  void release(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mutex);
    if (idle.size() < MAX_IDLE_HANDLES) idle.push_back(std::move(h));
  }

  // The longest case-insensitive prefix wins, the first mounted among equal lengths; the copy lets
  // the request use it without the lock, and no match gives a default adapter.
  HTTPAdapter adapterFor(const std::string& url) {
    std::lock_guard lock(mutex);
    const HTTPAdapter* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [prefix, adapter] : mounts) {
      if (startsWithIgnoreCase(url, prefix) && (!best || prefix.size() > bestLength)) {
        best = &adapter;
        bestLength = prefix.size();
      }
    }
    return best ? *best : HTTPAdapter();
  }

  std::optional<AttemptFailure> attempt(Handle& h, const std::string& method, const std::string& url,
                                        const RequestOptions& o, const HTTPAdapter& adapter,
                                        const std::vector<HTTPHeaders::Field>& headerFields,
                                        const std::optional<ProxyConfig>& proxyConfig, long maxRedirects,
                                        HTTPResponse& response, Transfer& t);
};

// Proxy and CA variables are read once here; the lowercase name is preferred over the uppercase
// one.
HTTPSession::HTTPSession() : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->caBundle = envFirst({"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"});
  impl_->httpProxy = envFirst({"http_proxy", "HTTP_PROXY"});
  impl_->httpsProxy = envFirst({"https_proxy", "HTTPS_PROXY"});
  impl_->allProxy = envFirst({"all_proxy", "ALL_PROXY"});
}

HTTPSession::~HTTPSession() = default;

// Mounting a prefix again, in any case, replaces its adapter instead of adding a second entry.
void HTTPSession::mount(const std::string& prefix, const HTTPAdapter& adapter) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [p, a] : impl_->mounts) {
    if (equalsIgnoreCase(p, prefix)) {
      a = adapter;
      return;
    }
  }
  impl_->mounts.emplace_back(prefix, adapter);
}

void HTTPSession::setProxy(std::optional<ProxyConfig> proxy) {
  std::lock_guard lock(impl_->mutex);
  impl_->proxy = std::move(proxy);
}

void HTTPSession::setHeader(std::string name, std::string value) {
  checkHeaderField(name, value);
  std::lock_guard lock(impl_->mutex);
  impl_->headers.set(std::move(name), std::move(value));
}

void HTTPSession::removeHeader(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  impl_->headers.erase(name);
}

// Drops only idle handles; handles in use by running requests still go back to the pool
// afterwards.
void HTTPSession::close() {
  std::lock_guard lock(impl_->mutex);
  impl_->idle.clear();
}

std::optional<AttemptFailure> HTTPSession::Impl::attempt(
    Handle& h, const std::string& method, const std::string& url, const RequestOptions& o,
    const HTTPAdapter& adapter, const std::vector<HTTPHeaders::Field>& headerFields,
    const std::optional<ProxyConfig>& proxyConfig, long maxRedirects, HTTPResponse& response, Transfer& t) {
  CURL* c = h.curl;
  // Options go back to their defaults; open connections and TLS sessions stay.
  curl_easy_reset(c);
  // The pin and mismatch flag are reset, so a pin left from an earlier request on this handle
  // never applies here.
  h.errorBuffer[0] = '\0';
  h.pinMismatch = false;
  h.pin.reset();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which it needs in a multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errorBuffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  // The budget left by earlier passes of this request, not the full MAX_REDIRECTS.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, maxRedirects);
  // Responses of a proxy CONNECT never reach onHeaderLine, so they cannot be taken for the
  // server's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Method and body.
  HeaderList list;
  const bool hasReader = static_cast<bool>(o.bodyReader);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (hasReader) {
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onBodyRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // -1 means the size is unknown; the request is then sent chunked, see the Transfer-Encoding
    // field below.
    curl_off_t size = o.bodySize ? static_cast<curl_off_t>(*o.bodySize) : -1;
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
    }
  } else if (o.body || method == "POST" || method == "PUT" || method == "PATCH") {
    // A body-less POST, PUT or PATCH sends an empty body of size 0 from this static buffer.
    static const char empty[] = "";
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body ? o.body->data() : empty);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body ? o.body->size() : 0));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const bool plainGet = method == "GET" && !o.body && !hasReader;
  // Every other verb is set explicitly: PUT or PATCH over UPLOAD, DELETE, a GET with a body; HEAD,
  // POST and a plain GET keep libcurl's own.
  if (method != "HEAD" && method != "POST" && !plainGet)
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());

  // Headers. An empty value is sent as "Name;" (libcurl drops "Name:");
  // "Expect:" and "Content-Type:" switch off libcurl's own additions.
  bool hasExpect = false, hasContentType = false, hasTransferEncoding = false;
  for (const auto& [name, value] : headerFields) {
    hasExpect |= equalsIgnoreCase(name, "Expect");
    hasContentType |= equalsIgnoreCase(name, "Content-Type");
    hasTransferEncoding |= equalsIgnoreCase(name, "Transfer-Encoding");
    list.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // An empty Expect suppresses "100-continue" waits, and an empty Content-Type removes the form
  // type libcurl adds for POSTFIELDS, unless the caller set either.
  if (!hasExpect) list.append("Expect:");
  if (!hasContentType) list.append("Content-Type:");
  if (hasReader && !o.bodySize && !hasTransferEncoding) list.append("Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.list);

  std::string range;
  if (o.range) {
    // Start 0 and end 99 give "0-99"; no end gives an open range such as "100-".
    range = std::to_string(o.range->start) + "-" + (o.range->end ? std::to_string(*o.range->end) : "");
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  }

  // Time limits and stall detection.
  auto stall = o.stallTimeout ? o.stallTimeout : adapter.stallTimeout();
  // Zero switches stall detection off in onProgress and onSocket.
  t.stallMs = stall ? std::max<int64_t>(1, stall->count()) : 0;
  // Without an explicit connect time-out, the stall time-out also limits connecting.
  auto connectTimeout = o.connectTimeout ? o.connectTimeout : stall;
  if (connectTimeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, connectTimeout->count())));
  if (o.totalTimeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, o.totalTimeout->count())));
  // Streamed bodies are read in large pieces: fewer receive calls and callbacks.
  long bufferSize = 16L * 1024;
  // Between 1024 bytes and libcurl's maximum, 256 KiB unless the caller asked for another size.
  if (o.onBody)
    bufferSize = static_cast<long>(std::clamp<size_t>(o.receiveBufferSize.value_or(256 * 1024), 1024,
                                                      CURL_MAX_READ_SIZE));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, bufferSize);
  // Progress reports are always on, so interrupts and onTick work even without stall detection.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  t.keepAlive = adapter.keepAlive();
  if (t.keepAlive) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
  }

  // Proxy: the explicit one, else the environment's as read at construction,
  // else none ("" also stops libcurl from reading the environment itself).
  std::string proxyURL;
  if (proxyConfig) {
    // A socks5 proxy becomes socks5h, so host names are resolved by the proxy; other types use the
    // configured protocol.
    std::string scheme = proxyConfig->type == "socks5" ? "socks5h" : proxyConfig->protocol;
    proxyURL = scheme + "://" + proxyConfig->host + ":" + std::to_string(proxyConfig->port);
    // Credentials are sent only when both the user name and the password are non-empty.
    if (proxyConfig->username && proxyConfig->password && !proxyConfig->username->empty() &&
        !proxyConfig->password->empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyConfig->username->c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyConfig->password->c_str());
    }
  } else {
    // The scheme of the URL picks the https or http variable, with the all-proxy variable as the
    // fallback.
    const std::string& specific = startsWithIgnoreCase(url, "https://") ? httpsProxy : httpProxy;
    proxyURL = !specific.empty() ? specific : allProxy;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxyURL.c_str());

  // TLS.
  if (!caBundle.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caBundle.c_str());
    // The same bundle verifies a TLS proxy as well as the server.
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, caBundle.c_str());
  }
  // Minimum and maximum are both TLS 1.2, so no other version is negotiated.
  if (adapter.tls12Only())
    curl_easy_setopt(
        c, CURLOPT_SSLVERSION,
        static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  if (adapter.pinnedFingerprint()) {
    h.pin = parseFingerprint(*adapter.pinnedFingerprint());
    // A pinned request follows redirects only to https; libcurl's own checks are off because
    // installPinCheck and onConnected decide instead.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, installPinCheck);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &h);
  } else {
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Installed for every request, since it also marks the connection as ready and guards bound
  // origins.
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);

  const std::string where = loggableURL(url);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // The status parsed from the last header block is preferred; libcurl's code fills in when
    // parsing left 0.
    if (response.status == 0) response.status = static_cast<int>(code);
    char* effective = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      response.url = effective;
    // Covers responses with no body bytes, and turns an onHeaders that throws into a Final
    // failure.
    if (!deliverHeaders(t)) return AttemptFailure{FailureKind::Final, t.callbackError};
    return std::nullopt;
  }

  // The order matters: the deliberate abort of a cross-origin hop comes first, then callback
  // errors, interrupts, pin mismatches and oversize, before libcurl's code is looked at.
  if (!t.leftToURL.empty())
    return AttemptFailure{FailureKind::Redirect, nullptr, t.leftToURL, t.leftMethod, t.redirectsUsed};
  if (t.callbackError) return AttemptFailure{FailureKind::Final, t.callbackError};
  if (t.interrupted)
    return AttemptFailure{FailureKind::Final, std::make_exception_ptr(core::UserInterrupt())};
  if (h.pinMismatch)
    return failure<TLSError>(
        FailureKind::Final,
        translateFormat("The certificate of {} does not match the pinned fingerprint", where));
  if (t.tooLarge)
    return failure<HTTPError>(FailureKind::Final,
                              translateFormat("The response from {} is too large", where));
  const std::string detail = h.errorBuffer[0] ? std::string(h.errorBuffer) : curl_easy_strerror(rc);
  // A stall before the connection was ready uses the Connect budget, one after it the Read budget.
  if (t.stalled) {
    return failure<HTTPTimeoutError>(t.connected ? FailureKind::Read : FailureKind::Connect,
                                     translateFormat("No data moved for {} ms: {}", t.stallMs, where));
  }
  // libcurl refuses a redirect whose scheme is not allowed with this code, after the 3xx block was
  // parsed, for example a pinned request sent to an http location.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && response.status >= 300 && response.status < 400) {
    // libcurl refused to follow: the location's scheme is not allowed here.
    const std::string target = loggableURL(response.headers.get("Location").value_or(""));
    return AttemptFailure{
        FailureKind::Final,
        std::make_exception_ptr(RedirectError("Redirect from " + where + " to " + target + " refused: only " +
                                                  (adapter.pinnedFingerprint() ? "https" : "http and https") +
                                                  " locations are followed",
                                              target))};
  }
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return failure<HTTPError>(FailureKind::Final, translateFormat("Invalid URL: {}", where));
  if (isTLSFailure(rc))
    return failure<TLSError>(FailureKind::Final,
                             translateFormat("TLS handshake with {} failed: {}", where, detail));
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    return failure<HTTPError>(FailureKind::Final,
                              translateFormat("Exceeded {} redirects: {}", MAX_REDIRECTS, where));
  // Without a ready connection nothing was sent, so any remaining failure is a Connect one.
  if (!t.connected)
    return failure<core::ConnectionError>(FailureKind::Connect,
                                          translateFormat("Cannot connect to {}: {}", where, detail));
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return failure<HTTPTimeoutError>(FailureKind::Read,
                                     translateFormat("Request to {} timed out: {}", where, detail));
  // Anything else after the connection was ready is a Read failure, retryable only for allowed
  // methods.
  return failure<HTTPError>(FailureKind::Read, translateFormat("Transfer from {} failed: {}", where, detail));
}

HTTPResponse HTTPSession::request(std::string_view methodIn, const std::string& urlIn,
                                  RequestOptions options) {
  // The method is compared in upper case from here on: "get" becomes "GET".
  std::string method = upper(methodIn);
  if (method.empty()) throw std::invalid_argument("An HTTP method is required");
  if (options.body && options.bodyReader)
    throw std::invalid_argument("A request has either a body or a body reader");
  if (options.bodySize && *options.bodySize < 0) throw std::invalid_argument("Invalid body size");
  if (options.range &&
      (options.range->start < 0 || (options.range->end && *options.range->end < options.range->start)))
    throw std::invalid_argument("Invalid byte range");

  std::vector<HTTPHeaders::Field> headerFields;
  std::optional<ProxyConfig> proxyConfig;
  {
    std::lock_guard lock(impl_->mutex);
    // A session field is skipped when options.headers.contains() its name; session fields come
    // first in the list, then the request's.
    for (const auto& f : impl_->headers.items())
      if (!options.headers.contains(f.first)) headerFields.push_back(f);
    proxyConfig = options.proxy ? options.proxy : impl_->proxy;
  }
  for (const auto& f : options.headers.items()) {
    // Session fields were checked by setHeader, so only the request's own fields are checked here.
    checkHeaderField(f.first, f.second);
    headerFields.push_back(f);
  }

  std::string url = urlIn;
  long redirectsLeft = MAX_REDIRECTS;
  // One pass per origin of the credentials: a second pass only after a
  // redirect left the first origin, with the origin-bound fields dropped.
  for (;;) {
    // Chosen again for each pass, since a redirect may lead under another mounted prefix.
    const HTTPAdapter adapter = impl_->adapterFor(url);
    if (adapter.pinnedFingerprint() && !startsWithIgnoreCase(url, "https://"))
      throw TLSError("Certificate pinning needs an https URL: " + loggableURL(url));
    std::optional<std::string> boundOrigin;
    // Origin checks run only when redirects are followed and some origin-bound field is being
    // sent.
    if (options.followRedirects &&
        std::any_of(headerFields.begin(), headerFields.end(),
                    [](const HTTPHeaders::Field& f) { return isOriginBoundHeader(f.first); }))
      boundOrigin = urlOrigin(url);

    const RetryPolicy& retry = adapter.retryPolicy();
    const bool methodRetryable = std::find(retry.allowedMethods.begin(), retry.allowedMethods.end(),
                                           method) != retry.allowedMethods.end();
    // Budgets count per pass, so a pass after a cross-origin redirect starts with the full policy
    // again.
    int totalLeft = retry.total, connectLeft = retry.connect, readLeft = retry.read, retries = 0;
    const std::string where = loggableURL(url);

    std::optional<AttemptFailure> redirected;
    while (!redirected) {
      HTTPResponse response;
      Transfer t;
      auto handle = impl_->acquire();
      t.handle = handle.get();
      t.options = &options;
      t.response = &response;
      t.boundOrigin = boundOrigin;
      log().debug("{} {}", method, where);
      auto failed = impl_->attempt(*handle, method, url, options, adapter, headerFields, proxyConfig,
                                   redirectsLeft, response, t);
      // Drop this attempt's callbacks and pointers before the handle goes back
      // to the pool; connections and TLS sessions stay.
      curl_easy_reset(handle->curl);
      impl_->release(std::move(handle));
      if (!failed) {
        log().debug("{} {} -> {}", method, where, response.status);
        return response;
      }
      if (failed->kind == FailureKind::Redirect) {
        redirected = std::move(failed);
        break;
      }

      // An attempt is replayed only when the reader was never asked and the caller saw neither
      // headers nor body bytes.
      const bool replayable = !t.readerUsed && !t.headersShown && t.bodyDelivered == 0;
      bool retryIt = replayable && totalLeft > 0;
      // Connect failures need both total and connect budgets, Read failures also an allowed
      // method, and Final failures are never retried.
      if (failed->kind == FailureKind::Connect) {
        retryIt = retryIt && connectLeft > 0;
      } else if (failed->kind == FailureKind::Read) {
        retryIt = retryIt && readLeft > 0 && methodRetryable;
      } else {
        retryIt = false;
      }
      if (!retryIt) std::rethrow_exception(failed->error);

      --totalLeft;
      --(failed->kind == FailureKind::Connect ? connectLeft : readLeft);
      ++retries;
      // The first retry is immediate, the n-th waits factor × 2^(n-1) seconds: with factor 0.5 the
      // second retry waits 1 s, capped at 120 s.
      double wait = retries <= 1
                        ? 0.0
                        : std::min(MAX_BACKOFF_SECONDS, retry.backoffFactor * std::pow(2.0, retries - 1));
      try {
        // Rethrown only to read its message for the log line.
        std::rethrow_exception(failed->error);
      } catch (const std::exception& e) {
        log().debug("Retrying {} {} in {:.1f} s after: {}", method, where, wait, e.what());
      }
      auto deadline =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
      // Sleeps in slices of at most 50 ms, so an interrupt ends the wait quickly.
      while (Clock::now() < deadline) {
        if (options.interruptible && core::interruptRequested()) throw core::UserInterrupt();
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50)));
      }
    }

    // The redirect left the credentials' origin: the request goes on from
    // that hop without them. A method turned into GET by the redirect (301,
    // 302, 303 after POST) leaves its body behind; a kept method (307, 308)
    // sends it again, which a body reader cannot.
    const std::string target = loggableURL(redirected->url);
    // A method changed by the redirect drops the body; an unchanged method re-sends a fixed body,
    // but a body reader cannot be rewound, so that case throws.
    if (redirected->method != method) {
      options.body.reset();
      options.bodyReader = nullptr;
      options.bodySize.reset();
    } else if (options.bodyReader) {
      throw RedirectError(
          "Redirect from " + where + " to " + target + " refused: the request body cannot be sent again",
          target);
    }
    // The fields stay dropped for the rest of the request, even if a later redirect returns to the
    // first origin; with none left, the next pass sets no bound origin.
    headerFields.erase(
        std::remove_if(headerFields.begin(), headerFields.end(),
                       [](const HTTPHeaders::Field& f) { return isOriginBoundHeader(f.first); }),
        headerFields.end());
    // Redirects already followed are spent: 30 left and 3 used leaves 27 for the next pass.
    redirectsLeft = std::max(0L, redirectsLeft - redirected->redirects);
    method = redirected->method;
    url = redirected->url;
    log().debug("Redirected from {} to another origin, without credentials: {}", where, target);
  }
}

}  // namespace ovd::util
