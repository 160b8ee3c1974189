// The program's HTTP client: one session type over libcurl for the service
// API, downloads (streamed, resumable with a byte range), webhooks and
// uploads, with adapters that set per-URL-prefix transfer policy: stall
// detection and limited retries for long transfers, certificate pinning for
// servers whose self-signed identity was learned over another channel.
//
// Errors: core::ConnectionError when no connection could be made (TLSError,
// a subclass, for handshake and certificate failures, a pin mismatch
// included); HTTPError when the transfer failed after connecting
// (HTTPTimeoutError for stalls and time-outs); RedirectError when a redirect
// may not be followed. An HTTP error status is not an exception: the response
// carries it. An exception thrown by a caller's callback aborts the transfer
// and is rethrown from request() unchanged.
//
// Redirects: only to http and https, at most 30. Credentials stay with the
// origin they were given for: once a redirect leaves the request's origin
// (scheme, host and port), the origin-bound header fields (Authorization,
// Cookie and every X-OVD-* field, from the session or the request) are no
// longer sent, for that hop and every later one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "util/proxy.h"

namespace ovd::util {

// A TLS handshake failed: bad certificate, pin mismatch, protocol error.
class TLSError : public core::ConnectionError {
 public:
  using core::ConnectionError::ConnectionError;
};

// The transfer failed after the connection was made (reset, truncated, too large).
class HTTPError : public core::OvdError {
 public:
  using core::OvdError::OvdError;
};

// No progress for the stall time-out, or the total time-out ran out.
class HTTPTimeoutError : public HTTPError {
 public:
  using HTTPError::HTTPError;
};

// A redirect that is not followed: to a scheme other than http and https
// (file:, ftp:, ...), or one that would need a request body sent again that
// cannot be replayed. Final: never retried.
class RedirectError : public core::OvdError {
 public:
  RedirectError(const std::string& message, std::string target)
      : core::OvdError(message), target_(std::move(target)) {}
  // The refused location, with credentials masked and without query or
  // fragment (either may carry a token).
  const std::string& target() const { return target_; }

 private:
  std::string target_;
};

// "scheme://host:port" of an http or https URL: scheme and host in lower
// case, the scheme's default port filled in, IPv6 hosts in brackets. Absent
// for anything else.
std::optional<std::string> urlOrigin(const std::string& url);

// Whether a request header field is meant for its origin only (see the top of
// this file): Authorization, Cookie, and names beginning with "X-OVD-", in
// any case.
bool isOriginBoundHeader(std::string_view name);

// Header fields in insertion order with case-insensitive names. Repeated
// fields (Set-Cookie) are kept as separate entries.
class HTTPHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one, at the place of the first.
  void set(std::string name, std::string value);
  // Removes every field of that name; returns how many were removed.
  size_t erase(std::string_view name);
  // The first value of that name, absent when there is none.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> getAll(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Field>& items() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// An inclusive byte range: "bytes=start-end", or "bytes=start-" without an end.
struct ByteRange {
  int64_t start = 0;
  std::optional<int64_t> end;
};

struct HTTPResponse {
  int status = 0;
  std::string reason;     // the status line's reason phrase, as sent
  HTTPHeaders headers;    // of the final response (after redirects)
  std::string body;       // empty when the body went to RequestOptions::onBody
  std::string url;        // the effective URL after redirects
  bool streamed = false;  // whether the body went to onBody

  bool ok() const { return status >= 200 && status < 400; }
};

// Fills `buffer` with up to `capacity` bytes of the request body and returns
// how many; 0 ends the body. Throw to abort the upload.
using BodyReader = std::function<size_t(char* buffer, size_t capacity)>;
// Receives the response body in pieces as it arrives. Throw to abort.
using BodyWriter = std::function<void(std::string_view data)>;

struct RequestOptions {
  // Sent after the session's own headers; a name given here replaces the
  // session's field of that name. Values must not contain CR, LF or NUL.
  HTTPHeaders headers;
  // The request body held in memory...
  std::optional<std::string> body;
  // ...or pulled from a reader (uploads). With bodySize absent the body is
  // sent chunked. A reader body is never replayed, so never retried once read.
  BodyReader bodyReader;
  std::optional<int64_t> bodySize;

  // Limit for making the connection (TCP and TLS); default: the stall
  // time-out in effect, else libcurl's 300 s.
  std::optional<std::chrono::milliseconds> connectTimeout;
  // Fails the transfer when no byte moves either way for this long; default:
  // the adapter's stall time-out, else none.
  std::optional<std::chrono::milliseconds> stallTimeout;
  // Limit for the whole request; default none.
  std::optional<std::chrono::milliseconds> totalTimeout;

  // Called once with the final status and headers (body still empty) before
  // the first body byte is delivered, or at the end when there is no body.
  std::function<void(const HTTPResponse&)> onHeaders;
  // Streams a 2xx body here instead of into HTTPResponse::body, so large
  // downloads never sit in memory. Bodies of other statuses (error pages)
  // still go to HTTPResponse::body and never reach the writer.
  BodyWriter onBody;
  // libcurl's receive buffer for a streamed body: onBody gets pieces of up
  // to this size (bounded to 1 KiB .. 10 MiB); default 256 KiB.
  std::optional<size_t> receiveBufferSize;

  // At most 30, http and https only, origin-bound fields dropped once the
  // origin changes (see the top of this file).
  bool followRedirects = true;
  std::optional<ByteRange> range;
  // Overrides the session's proxy for this request.
  std::optional<ProxyConfig> proxy;
  // Abort with core::UserInterrupt when Ctrl+C was pressed.
  bool interruptible = true;
  // Called while the transfer runs (at least once a second, also when no
  // byte moves); an exception it throws aborts the transfer and is rethrown
  // from request(). Lets another thread cancel a request that is waiting.
  std::function<void()> onTick;
  // Limit of a body kept in memory; a larger one fails with HTTPError.
  size_t maxBodySize = 64 * 1024 * 1024;
};

// Automatic retries, counted like the usual HTTP client retry policy:
// `total` bounds all retries; `connect` those after a connection could not be
// made (any method, the request was not sent); `read` those after the
// connection failed later (only for `allowedMethods`). Status codes are
// never retried. The n-th retry waits backoffFactor * 2^(n-1) seconds, the
// first none. A request is never retried once its body reader was used or
// body bytes reached the caller.
struct RetryPolicy {
  int total = 0;
  int connect = 0;
  int read = 0;
  double backoffFactor = 0;
  std::vector<std::string> allowedMethods;
};

// Transfer policy for the URLs under a mount prefix. The base class is the
// client's default: full certificate verification, no stall detection, no
// retries.
class HTTPAdapter {
 public:
  HTTPAdapter() = default;
  virtual ~HTTPAdapter() = default;

  // Lower-case hex SHA-256 of the pinned leaf certificate, when pinning.
  const std::optional<std::string>& pinnedFingerprint() const { return pinnedFingerprint_; }
  std::optional<std::chrono::milliseconds> stallTimeout() const { return stallTimeout_; }
  const RetryPolicy& retryPolicy() const { return retry_; }
  // TLS limited to 1.2 (minimum and maximum).
  bool tls12Only() const { return tls12Only_; }
  // TCP keep-alive (idle 30 s, interval 10 s, 3 probes) and, on Linux, a TCP
  // user time-out equal to the stall time-out on the connections it opens.
  bool keepAlive() const { return keepAlive_; }

 protected:
  // Accepts 64 hex digits, any case, optionally separated by ':'; throws
  // std::invalid_argument otherwise (an empty text included).
  void setPinnedFingerprint(const std::optional<std::string>& fingerprint);

  std::optional<std::string> pinnedFingerprint_;
  std::optional<std::chrono::milliseconds> stallTimeout_;
  RetryPolicy retry_;
  bool tls12Only_ = false;
  bool keepAlive_ = false;
};

// The default policy plus, with a fingerprint, certificate pinning: chain and
// host-name verification are off and the TLS handshake succeeds only when the
// SHA-256 of the server's leaf certificate (DER) equals the pin, so nothing
// of the request reaches any other server. A pinned adapter refuses plain
// http URLs and redirects to them.
class PinnedHTTPAdapter : public HTTPAdapter {
 public:
  explicit PinnedHTTPAdapter(const std::optional<std::string>& pinnedFingerprint = std::nullopt);
};

// Environment settings of the stall-resilient adapter, read once.
struct StallSettings {
  int64_t minStallTimeoutSeconds = 120;  // HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS
  double stallSpeedThresholdMBps = 1.0;  // HTTP_DEFAULT_STALL_SPEED_THRESHOLD_MBPS (MiB/s)
  bool tls12Workaround = true;           // OVD_HTTP_TLS12_WORKAROUND

  // The values from the environment, read on first use and then kept.
  static const StallSettings& fromEnvironment();
};

// For long transfers: stall detection, keep-alive probes and TCP user
// time-out, optional pinning; with the TLS workaround switch on, TLS 1.2 only
// and retries limited to total 2, connect 1, read 1, back-off 0.5 for the
// allowed methods; with it off, no retries.
class StallResilientAdapter : public HTTPAdapter {
 public:
  // An explicit stallTimeoutMs wins; else it is computed from chunkSize; else
  // 120000. allowedMethods defaults to GET, PUT and POST. Throws
  // std::invalid_argument for a time-out below 1 or a malformed fingerprint.
  explicit StallResilientAdapter(std::optional<int64_t> stallTimeoutMs = std::nullopt,
                                 std::optional<int64_t> chunkSize = std::nullopt,
                                 std::optional<std::vector<std::string>> allowedMethods = std::nullopt,
                                 const std::optional<std::string>& pinnedFingerprint = std::nullopt,
                                 const StallSettings& settings = StallSettings::fromEnvironment());

  // max(minimum, chunkSize / (threshold MiB/s)) seconds, in whole milliseconds:
  // the time one chunk may take at the slowest acceptable speed.
  static int64_t calculateStallTimeoutMs(int64_t chunkSize,
                                         const StallSettings& settings = StallSettings::fromEnvironment());

  int64_t stallTimeoutMs() const { return stallTimeout_->count(); }
};

// An HTTP/1.1 client session. Thread-safe: any number of threads may call
// request() at once; each call borrows an easy handle from the session's pool
// (returned afterwards with its open connections, so later requests reuse
// them). The session must outlive every request running on it.
class HTTPSession {
 public:
  // Reads REQUESTS_CA_BUNDLE, else CURL_CA_BUNDLE (the first set, non-empty
  // one), and the proxy variables (http_proxy/HTTP_PROXY, https_proxy/
  // HTTPS_PROXY, all_proxy/ALL_PROXY; NO_PROXY is honoured per request).
  HTTPSession();
  ~HTTPSession();
  HTTPSession(const HTTPSession&) = delete;
  HTTPSession& operator=(const HTTPSession&) = delete;

  // Applies `adapter` to URLs starting with `prefix` (case-insensitive, e.g.
  // "https://" or "https://host:8443/"); the longest matching prefix wins and
  // a later mount of the same prefix replaces the earlier one. URLs under no
  // prefix get the default HTTPAdapter.
  void mount(const std::string& prefix, const HTTPAdapter& adapter);
  // An explicit proxy for every request (absent: the environment's).
  void setProxy(std::optional<ProxyConfig> proxy);
  // Headers sent with every request (User-Agent, Authorization...). Values
  // must not contain CR, LF or NUL (std::invalid_argument).
  void setHeader(std::string name, std::string value);
  void removeHeader(std::string_view name);

  // Performs one request (with the mounted adapter's retries). `method` is
  // upper-case ("GET", "HEAD", "POST", "PUT", "DELETE"...). Throws
  // std::invalid_argument for unusable options (both body kinds, bad range,
  // bad header) and the errors described at the top of this file.
  HTTPResponse request(std::string_view method, const std::string& url, RequestOptions options = {});
  HTTPResponse get(const std::string& url, RequestOptions options = {}) {
    return request("GET", url, std::move(options));
  }

  // Closes the idle connections; requests running elsewhere are not affected.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovd::util
