// Network helpers: free-port selection, classification of the address a
// transfer talks to, and detection of store-packaged installs.
#pragma once

#include <optional>
#include <string>

#include "config/network_policy.h"
#include "core/errors.h"

namespace ovd::util {

// A port that cannot be bound; the message is the one the user sees.
class PortUnavailableError : public core::OvdError {
 public:
  explicit PortUnavailableError(int port);
  int port() const { return port_; }

 private:
  int port_;
};

// With a port: binds a TCP socket to 127.0.0.1:port to test it, closes it and
// returns the port; throws PortUnavailableError ("Port {port} is already in
// use or not available") when it cannot be bound. Without: binds port 0 on
// all interfaces and returns the port the system assigned. The port is free
// when returned; nothing reserves it afterwards.
int getAvailablePort(std::optional<int> port = std::nullopt);

// The host a connection goes to, and what that says about the network path.
// Immutable; cheap to copy.
class NetworkEndpoint {
 public:
  explicit NetworkEndpoint(std::optional<std::string> host = std::nullopt);

  // The host of an absolute URL ("scheme://[user@]host[:port]/..."), lower-cased
  // and without the brackets of an IPv6 literal; absent when the URL has none.
  static NetworkEndpoint fromURL(const std::string& url);

  const std::optional<std::string>& host() const { return host_; }

  // False for "localhost" (any case) and for addresses inside the direct
  // networks (loopback, private, carrier-grade NAT, link-local, IPv6 ULA and
  // link-local); true for an absent host, any domain name and every other
  // address. An IPv4-mapped IPv6 address is judged by its IPv4 address.
  bool requiresNATTraversal() const;

  // No overrides when NAT traversal is required, else NetworkPolicy::createDirect().
  config::NetworkPolicy networkPolicy() const;

 private:
  std::optional<std::string> host_;
};

// Whether this install comes from an app store. Each answer is computed once
// and cached for the life of the process.
class StoreHelper {
 public:
  // True when OVD_SIMULATE_APPLE_STORE is "True"; otherwise true only for a
  // sandboxed macOS process (never on other systems).
  static bool isAppleStore();
  // True only for a packaged Windows install (never on other systems).
  static bool isWindowsStore();
  static bool isPackaged() { return isAppleStore() || isWindowsStore(); }
  // The package's full name when isWindowsStore(); absent otherwise.
  static std::optional<std::string> getPackageName();
  // Tests only: forgets the cached answers.
  static void resetForTests();
};

}  // namespace ovd::util
