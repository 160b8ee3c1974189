#include "util/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>

#include "core/env.h"
#include "util/report.h"
#include "util/url.h"

namespace ovd::util {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Closes the descriptor when the scope ends.
struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) ::close(fd);
  }
};

bool isDirectIPv4(const uint8_t b[4]) {
  return b[0] == 10                               // 10.0.0.0/8
         || (b[0] == 100 && (b[1] & 0xC0) == 64)  // 100.64.0.0/10
         || b[0] == 127                           // 127.0.0.0/8
         || (b[0] == 169 && b[1] == 254)          // 169.254.0.0/16
         || (b[0] == 172 && (b[1] & 0xF0) == 16)  // 172.16.0.0/12
         || (b[0] == 192 && b[1] == 168);         // 192.168.0.0/16
}

bool isDirectIPv6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return isDirectIPv4(b + 12);
  return IN6_IS_ADDR_LOOPBACK(&a)                     // ::1/128
         || (b[0] & 0xFE) == 0xFC                     // fc00::/7
         || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);  // fe80::/10
}

}  // namespace

PortUnavailableError::PortUnavailableError(int port)
    : core::OvdError(translateFormat("Port {} is already in use or not available", port)), port_(port) {}

int getAvailablePort(std::optional<int> port) {
  const bool wanted = port && *port != 0;
  if (wanted && (*port < 0 || *port > 65535)) throw PortUnavailableError(*port);
  SocketGuard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    if (wanted) throw PortUnavailableError(*port);
    throw core::OvdError("Cannot open a socket to find a free port");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (wanted) {
    // The servers that bind the port afterwards set SO_REUSEADDR, so a port
    // that only has connections in TIME_WAIT is usable; a listener is not.
    int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw PortUnavailableError(*port);
    return *port;
  }
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw core::OvdError("Cannot find a free port");
  }
  return ntohs(addr.sin_port);
}

NetworkEndpoint::NetworkEndpoint(std::optional<std::string> host) : host_(std::move(host)) {}

NetworkEndpoint NetworkEndpoint::fromURL(const std::string& url) {
  // A scheme-relative "//host/…" names its host as well.
  auto parsed = URL::parse(url.rfind("//", 0) == 0 ? "x:" + url : url);
  if (!parsed) return NetworkEndpoint();
  return NetworkEndpoint(lower(parsed->host));
}

bool NetworkEndpoint::requiresNATTraversal() const {
  if (!host_) return true;
  std::string h = lower(*host_);
  if (h == "localhost") return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return !isDirectIPv4(reinterpret_cast<const uint8_t*>(&v4));
  if (h.find(':') != std::string::npos) {
    // A scoped literal ("fe80::1%eth0") is judged by its address.
    h = h.substr(0, h.find('%'));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return !isDirectIPv6(v6);
  }
  return true;  // a domain name or something that is not an address
}

config::NetworkPolicy NetworkEndpoint::networkPolicy() const {
  return requiresNATTraversal() ? config::NetworkPolicy{} : config::NetworkPolicy::createDirect();
}

namespace {
std::mutex storeMutex;
std::optional<bool> appleStoreCache;  // guarded by storeMutex
}  // namespace

bool StoreHelper::isAppleStore() {
  std::lock_guard lock(storeMutex);
  if (!appleStoreCache) {
    bool simulated = core::getEnv("OVD_SIMULATE_APPLE_STORE").value_or("") == "True";
#ifdef __APPLE__
    bool sandboxed = false;
    if (core::getEnv("APP_SANDBOX_CONTAINER_ID")) {
      sandboxed = true;
    } else if (auto home = core::getEnv("HOME")) {
      const std::string suffix = "/Data";
      sandboxed = home->find("/Library/Containers/") != std::string::npos && home->size() >= suffix.size() &&
                  home->compare(home->size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    appleStoreCache = simulated || sandboxed;
#else
    appleStoreCache = simulated;
#endif
  }
  return *appleStoreCache;
}

// Only a Windows build can be a Windows store package; this code base builds
// for Linux and macOS, so the answer is constant.
bool StoreHelper::isWindowsStore() { return false; }

std::optional<std::string> StoreHelper::getPackageName() { return std::nullopt; }

void StoreHelper::resetForTests() {
  std::lock_guard lock(storeMutex);
  appleStoreCache.reset();
}

}  // namespace ovd::util
