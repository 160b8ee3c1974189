/*
 * Sends HTTP GET requests for the remote file system through one libcurl easy handle that is
 * reused from call to call. get() creates the handle on first use and sets its options on every
 * call. The onBody and onHeader callbacks share a Transfer record with get() to collect the body
 * and the Content-Range header. An oversized body or a failed transfer drops the handle with
 * reset(), so the next get() opens a fresh connection.
 */
#include "content/http_connection.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

namespace ovd::content::detail {

namespace {

// curl_global_init must run once per process before any handle exists. Every constructor calls
// this, and call_once turns the later calls into no-ops.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by both callbacks of one get() call. overLimit lets get() tell a size abort apart from a
// network failure.
struct Transfer {
  HttpReply* reply;
  size_t maxBody;
  bool overLimit = false;
};

// Returning fewer bytes than offered makes libcurl end the transfer with a write error. For
// example, with maxBody 10, 8 bytes held and a 4-byte chunk, 12 exceeds 10 and the transfer stops.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->reply->body.size() + n > t->maxBody) {
    t->overLimit = true;
    return 0;  // aborts the transfer
  }
  t->reply->body.append(data, n);
  return n;
}

// Called for every header line, the status line included. The name is matched case-insensitively
// and the value is trimmed, so "Content-Range: bytes 0-99/200" plus CRLF stores "bytes 0-99/200".
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") t->reply->contentRange.reset();  // a new response begins
  constexpr std::string_view NAME = "content-range:";
  // The test is strictly longer, so a match always has something after the colon.
  if (line.size() > NAME.size()) {
    std::string head(line.substr(0, NAME.size()));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == NAME) {
      std::string_view value = line.substr(NAME.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      t->reply->contentRange = std::string(value);
    }
  }
  return n;
}

}  // namespace

struct HttpConnection::Impl {
  HttpConnectionOptions options;
  CURL* handle = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

HttpConnection::HttpConnection(HttpConnectionOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  globalInit();
}

HttpConnection::~HttpConnection() { reset(); }

// Nulling the handle after cleanup makes the next get() create a new one.
void HttpConnection::reset() {
  if (impl_->handle != nullptr) {
    curl_easy_cleanup(impl_->handle);
    impl_->handle = nullptr;
  }
}

HttpReply HttpConnection::get(const std::string& target, const std::vector<std::string>& headers,
                              size_t maxBody) {
  if (impl_->handle == nullptr) {
    impl_->handle = curl_easy_init();
    if (impl_->handle == nullptr) throw HttpTransportError("cannot create an HTTP handle");
  }
  CURL* h = impl_->handle;
  const auto& o = impl_->options;
  HttpReply reply;
  Transfer transfer{&reply, maxBody};
  const std::string url = o.baseUrl + target;
  // Both limits are rounded and kept at 1 or more. 30.0 gives 30000 ms and 30 s, while 0.2 gives
  // 200 ms and 1 s instead of 0.
  const long timeoutMs = std::max(1L, std::lround(o.timeoutSeconds * 1000));
  const long silenceSeconds = std::max(1L, std::lround(o.timeoutSeconds));

  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());

  impl_->errorBuffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  // A reply that stays silent for the time-out counts as a broken connection.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, silenceSeconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errorBuffer);
  if (o.user && o.password) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, o.user->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, o.password->c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The header list and error buffer are detached from the reused handle before the list is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);

  // This is checked before rc because the aborted write also makes curl_easy_perform fail.
  // Checking it first reports the size error instead of a transport error.
  if (transfer.overLimit) {
    reset();  // the rest of the body is still on the wire
    throw HttpLimitError("Response from " + target + " is larger than " + std::to_string(maxBody) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string detail = impl_->errorBuffer[0] != '\0' ? impl_->errorBuffer : curl_easy_strerror(rc);
    reset();
    throw HttpTransportError(detail);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // libcurl reports -1 when no length is known, which leaves contentLength empty.
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    reply.contentLength = static_cast<uint64_t>(length);
  }
  return reply;
}

// Each other byte becomes '%' and two uppercase hex digits, so "a b" gives "a%20b" and "a/b" gives
// "a%2Fb".
std::string urlEncode(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

}  // namespace ovd::content::detail
