// What one ovd-service instance serves, and where.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovd::service {

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

struct ServiceConfig {
  // The DNS domain: relays live at "0.{domain}" (control) and
  // "{port}.{domain}" (public front); the API may also be reached as
  // "https://{domain}" or "https://api.{domain}" on the TLS listeners.
  std::string domain;
  std::vector<Endpoint> tlsListen;  // relay and front (and API over TLS)
  std::optional<std::string> certificateFile;  // PEM chain covering domain and *.domain
  std::optional<std::string> keyFile;
  Endpoint apiListen{"127.0.0.1", 8000};  // the API in plain HTTP
  uint16_t firstPort = 20000;              // public ports handed to tunnels
  uint16_t lastPort = 40000;
  std::chrono::seconds tokenLifetime{3600};
  // The key that signs tunnel tokens (--token-key-file, or the environment
  // variable OVD_SERVICE_TOKEN_KEY); empty: a random key made at start-up,
  // so tokens die with the process. Relays that share an API share its key.
  std::string tokenKey;
  // Token requests per client address: a burst, then this many per minute.
  size_t tokenBurst = 20;
  size_t tokensPerMinute = 12;
  std::chrono::seconds heartbeatInterval{20};
  std::chrono::seconds claimTimeout{10};  // a public connection waits this long for its tunnel
  std::string minimumVersion = "0.0.0";
  // Where one-time e-mail codes go: appended as JSON lines to this file
  // (tests, self-hosting without mail), and/or mailed through an SMTP relay.
  std::optional<std::string> otpOutbox;
  std::optional<std::string> smtpURL;  // e.g. "smtp://127.0.0.1:25"
  std::string smtpFrom = "no-reply@localhost";
  std::chrono::seconds otpLifetime{600};
  size_t otpPerAddressPerHour = 10;  // codes mailed to one address, over all links
  size_t otpPerHour = 500;           // codes mailed by the whole service
};

// Parses the command line ("--domain D --listen HOST:PORT ..."), reading the
// token key from --token-key-file, else from `keyFromEnvironment` (the value
// of OVD_SERVICE_TOKEN_KEY, when set). Throws std::invalid_argument with a
// message for the user on a bad or missing value or an unreadable or short key.
ServiceConfig parseServiceArguments(const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& keyFromEnvironment = std::nullopt);
std::string serviceUsage();

// "host:port" or "[v6]:port".
Endpoint parseEndpoint(const std::string& text);

// The labels of `host` (lower-cased) when it lies strictly under `domain`,
// compared label by label: "5.relay.test" under "relay.test" gives "5";
// "evilrelay.test" is not under "relay.test". Absent otherwise.
std::optional<std::string> subdomainOf(const std::string& host, const std::string& domain);

}  // namespace ovd::service
