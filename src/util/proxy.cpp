/*
 * Turns a proxy string or the proxy environment variables into a ProxyConfig and, for an explicit
 * proxy, writes that config into the environment. parseProxyString does all the parsing;
 * parseEnvironmentProxy only picks a variable and adds a default scheme. Warnings that quote the
 * whole input pass it through maskCredentials first.
 */
#include "util/proxy.h"

#include <algorithm>
#include <charconv>

#include "core/env.h"
#include "core/logging.h"

namespace ovd::util {
namespace {

core::Logger log() { return core::getLogger("ovd.proxy"); }

std::string lower(std::string s) {
  // The unsigned char parameter keeps negative char values away from std::tolower.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // All-blank input gives an empty string, which both callers treat as no proxy.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::string ProxyConfig::displayAddress() const { return host + ":" + std::to_string(port); }

std::string maskCredentials(const std::string& url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto authorityEnd = url.find_first_of("/?#", start);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  auto at = url.rfind('@', authorityEnd - 1);
  if (at == std::string::npos || at < start || authorityEnd == start) return url;
  return url.substr(0, start) + "***@" + url.substr(at + 1);
}

std::optional<ProxyConfig> parseProxyString(const std::string& text) {
  std::string s = trim(text);
  if (s.empty()) return std::nullopt;
  ProxyConfig c;
  std::string address;
  auto sep = s.find("://");
  if (sep != std::string::npos) {
    c.protocol = lower(s.substr(0, sep));
    address = s.substr(sep + 3);
  } else {
    // A string without a scheme is SOCKS, with names resolved by the proxy.
    c.protocol = "socks5h";
    address = s;
  }
  if (c.protocol != "socks5" && c.protocol != "socks5h" && c.protocol != "http" && c.protocol != "https") {
    log().warning("Invalid proxy protocol: {}. Supported: socks5, socks5h, http, https", c.protocol);
    return std::nullopt;
  }
  std::string hostPort = address;
  // Split at the last '@' here and at the first ':' below, so a password may hold ':' and '@' but
  // a user name never holds ':'.
  if (auto at = address.rfind('@'); at != std::string::npos) {
    std::string credentials = address.substr(0, at);
    hostPort = address.substr(at + 1);
    auto colon = credentials.find(':');
    if (colon == std::string::npos) {
      log().warning("Invalid credentials format (expected user:pass@host:port): {}", maskCredentials(s));
      return std::nullopt;
    }
    c.username = credentials.substr(0, colon);
    c.password = credentials.substr(colon + 1);
  }
  while (!hostPort.empty() && hostPort.back() == '/') hostPort.pop_back();
  // The port is what follows the last ':'; from_chars must consume all of it, so "host:80x" and
  // "host:" are refused.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    log().warning("Invalid proxy format (expected host:port): {}", maskCredentials(s));
    return std::nullopt;
  }
  c.host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), c.port);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) {
    log().warning("Invalid proxy port: {}", port);
    return std::nullopt;
  }
  std::string auth;
  // Credentials go into the URL only when both parts are non-empty.
  if (c.username && c.password && !c.username->empty() && !c.password->empty())
    auth = *c.username + ":" + *c.password + "@";
  bool socks = c.protocol.rfind("socks", 0) == 0;
  c.type = socks ? "socks5" : "http";
  c.url = (socks ? std::string("socks5h") : c.protocol) + "://" + auth + c.host + ":" + std::to_string(c.port);
  return c;
}

std::optional<ProxyConfig> parseEnvironmentProxy() {
  std::optional<std::string> value;
  // The first non-blank variable in this order wins.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (auto v = core::getEnv(name); v && !trim(*v).empty()) {
      value = trim(*v);
      break;
    }
  }
  if (!value) return std::nullopt;
  // Without this prefix parseProxyString would read a bare host:port as SOCKS.
  if (value->find("://") == std::string::npos) *value = "http://" + *value;
  auto config = parseProxyString(*value);
  if (config) log().info("Using proxy from environment for tunnel connections: {}", config->displayAddress());
  return config;
}

void setupProxyEnvironment(const ProxyConfig& config) {
  core::setEnv("HTTP_PROXY", config.url);
  core::setEnv("HTTPS_PROXY", config.url);
  core::setEnv("NO_PROXY", "localhost,127.0.0.1,::1");
  log().info("Proxy configured: {}://{}", config.type, config.displayAddress());
}

}  // namespace ovd::util
