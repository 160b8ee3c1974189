// Proxy settings: parsing of proxy strings and the process-wide proxy
// environment for HTTP clients.
#pragma once

#include <optional>
#include <string>

namespace ovd::util {

struct ProxyConfig {
  std::string type;      // "socks5" or "http"
  std::string url;       // normalised; SOCKS always as socks5h:// so the proxy resolves names
  std::string host;
  int port = 0;
  std::string protocol;  // as given: socks5, socks5h, http, https
  std::optional<std::string> username;
  std::optional<std::string> password;

  // host:port for messages; never shows credentials.
  std::string displayAddress() const;
};

// "[user:pass@]host:port" (SOCKS5), "socks5[h]://...", "http[s]://...";
// absent (with a log line that never quotes credentials) when invalid.
std::optional<ProxyConfig> parseProxyString(const std::string& text);
// HTTPS_PROXY, else ALL_PROXY (either case); a value without a scheme is an
// HTTP proxy. The environment is not changed.
std::optional<ProxyConfig> parseEnvironmentProxy();
// For an explicit --proxy: HTTP_PROXY/HTTPS_PROXY and NO_PROXY for local
// addresses. Start-up only.
void setupProxyEnvironment(const ProxyConfig& config);
// A URL with any "user:password@" part replaced by "***@", for logs.
std::string maskCredentials(const std::string& url);

}  // namespace ovd::util
