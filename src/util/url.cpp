#include "util/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <new>
#include <utility>

namespace ovd::util {

namespace {

struct URLHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

// One part of a parsed handle; absent when the URL does not have it.
std::optional<std::string> getPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK) return std::nullopt;
  std::string out = value ? value : "";
  curl_free(value);
  return out;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// "scheme://" followed by something other than the path: libcurl on its own
// also takes "http:/host" and reads "http:///x" as the host "x".
bool hasSchemeAndAuthority(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i)
    if (!isSchemeChar(text[i], i == 0)) return false;
  std::string_view rest = text.substr(sep + 3);
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  if (!hasSchemeAndAuthority(text)) return std::nullopt;
  URLHandle handle(curl_url());
  if (!handle) throw std::bad_alloc();
  const std::string input(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK)
    return std::nullopt;
  URL url;
  auto scheme = getPart(handle.get(), CURLUPART_SCHEME);
  auto host = getPart(handle.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  url.scheme = lowerAscii(*scheme);
  url.host = std::move(*host);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
    url.host = url.host.substr(1, url.host.size() - 2);
  if (url.host.empty()) return std::nullopt;
  if (auto port = getPart(handle.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535) return std::nullopt;
    url.port = static_cast<uint16_t>(value);
  }
  // User info that is present but does not decode (e.g. "%00") refuses the URL.
  for (auto [part, field] : {std::pair{CURLUPART_USER, &url.user}, std::pair{CURLUPART_PASSWORD, &url.password}}) {
    if (!getPart(handle.get(), part)) continue;
    *field = getPart(handle.get(), part, CURLU_URLDECODE);
    if (!*field) return std::nullopt;
  }
  url.path = getPart(handle.get(), CURLUPART_PATH).value_or("/");
  url.query = getPart(handle.get(), CURLUPART_QUERY);
  url.fragment = getPart(handle.get(), CURLUPART_FRAGMENT);
  return url;
}

std::optional<uint16_t> URL::effectivePort() const {
  if (port) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

std::string URL::hostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string URL::origin() const {
  URL shown = *this;
  shown.host = lowerAscii(host);
  if (port && ((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443))) shown.port.reset();
  return scheme + "://" + shown.hostPort();
}

}  // namespace ovd::util
