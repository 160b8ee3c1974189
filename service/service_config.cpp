/*
 * Turns the ovd-service command line into a ServiceConfig and provides the host-name helpers the
 * relay relies on. parseServiceArguments walks the arguments once, passing each option's value to
 * parseNumber, parseEndpoint or the token-key readers. Rules that involve more than one option are
 * checked only after the loop, so options may come in any order. subdomainOf matches host names
 * against the domain label by label rather than as plain suffixes.
 */
#include "service/service_config.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/token_store.h"

namespace ovd::service {
namespace {

// Each byte passes through unsigned char before std::tolower, so bytes above 127 reach it as
// non-negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Only 1 to 10 ASCII digits are accepted, so signs, blanks and hex are refused and std::stoull
// never sees a value beyond its range. The bound `max` is applied after conversion: "65536" as a
// port passes the digit test but fails against 65535.
uint64_t parseNumber(const std::string& text, uint64_t max, const std::string& what) {
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit))
    throw std::invalid_argument("invalid " + what + ": " + text);
  uint64_t v = std::stoull(text);
  if (v > max) throw std::invalid_argument("invalid " + what + ": " + text);
  return v;
}

// A key as given: trailing line breaks and blanks are not part of it.
std::string checkedKey(std::string key, const std::string& origin) {
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  // The length is measured after trimming, so a key file that ends in a newline is counted without
  // it.
  if (key.size() < TokenStore::MIN_KEY_BYTES)
    throw std::invalid_argument("the token key in " + origin + " is shorter than " +
                                std::to_string(TokenStore::MIN_KEY_BYTES) + " bytes");
  return key;
}

std::string readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The stream state is tested after the copy, so a path that cannot be opened ends here before
  // any key check.
  if (!in) throw std::invalid_argument("cannot read the token key file " + path);
  return checkedKey(text.str(), path);
}

}  // namespace

// rfind takes the last colon, so the colons of an IPv6 address stay in the host. For example,
// "[::1]:443" splits into "[::1]" and "443", and the brackets are then removed. A leading colon
// (":80") leaves no host and is refused. An empty or non-numeric port is refused by parseNumber.
Endpoint parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw std::invalid_argument("expected HOST:PORT, got: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<uint16_t>(parseNumber(text.substr(colon + 1), 65535, "port"))};
}

// Case and trailing dots are dropped from both names first. With domain "relay.test",
// "5.Relay.Test." becomes "5.relay.test" and yields "5".
std::optional<std::string> subdomainOf(const std::string& host, const std::string& domain) {
  std::string h = lower(host);
  std::string d = lower(domain);
  while (!h.empty() && h.back() == '.') h.pop_back();
  while (!d.empty() && d.back() == '.') d.pop_back();
  // The length test rejects the domain itself and ".relay.test", since there must be at least one
  // character before the separating dot.
  if (d.empty() || h.size() <= d.size() + 1) return std::nullopt;
  // Requiring a dot just before the matched suffix is what rejects "evilrelay.test".
  if (h.compare(h.size() - d.size(), d.size(), d) != 0 || h[h.size() - d.size() - 1] != '.') return std::nullopt;
  return h.substr(0, h.size() - d.size() - 1);
}

std::string serviceUsage() {
  return "usage: ovd-service --domain DOMAIN [--listen HOST:PORT]... [--cert FILE --key FILE]\n"
         "                   [--api-listen HOST:PORT] [--ports FIRST-LAST] [--token-lifetime SECONDS]\n"
         "                   [--token-key-file FILE] [--token-burst N] [--token-rate PER_MINUTE]\n"
         "                   [--heartbeat SECONDS] [--minimum-version VERSION]\n"
         "                   [--otp-outbox FILE] [--smtp-url URL --smtp-from ADDRESS]\n"
         "                   [--otp-per-address PER_HOUR] [--otp-per-hour PER_HOUR]\n"
         "\n"
         "Serves the Ovidrop API (version, tunnel list, tunnel tokens) over HTTP on --api-listen\n"
         "(default 127.0.0.1:8000) and, on every --listen address, TLS for the bore relay:\n"
         "\"0.DOMAIN\" is the relay's control host, \"PORT.DOMAIN\" the public address of a tunnel,\n"
         "and \"DOMAIN\" or \"api.DOMAIN\" the API. The certificate must cover DOMAIN and *.DOMAIN.\n"
         "One-time codes of recipient e-mail verification are appended to --otp-outbox (JSON lines)\n"
         "and/or mailed through the SMTP relay --smtp-url; with neither, code requests fail.\n"
         "Tunnel tokens are signed with the key in --token-key-file (or OVD_SERVICE_TOKEN_KEY),\n"
         "by default a random key made at start-up; each opens one tunnel. A client address\n"
         "gets --token-burst tokens at once (default 20), then --token-rate a minute (default 12).\n"
         "Codes go to one address at most --otp-per-address times an hour (default 10), and\n"
         "the whole service sends at most --otp-per-hour codes an hour (default 500).\n";
}

// An option given more than once keeps its last value, except --listen, which adds another
// listener each time.
ServiceConfig parseServiceArguments(const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& keyFromEnvironment) {
  ServiceConfig c;
  std::optional<std::string> keyFile;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    // Returns the next argument and advances i past it, so the loop never reads an option's value
    // as an option. An option at the very end has no value and throws.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw std::invalid_argument(name + " needs a value");
      return arguments[++i];
    };
    if (name == "--domain") {
      c.domain = lower(value());
    } else if (name == "--listen") {
      c.tlsListen.push_back(parseEndpoint(value()));
    } else if (name == "--cert") {
      c.certificateFile = value();
    } else if (name == "--key") {
      c.keyFile = value();
    } else if (name == "--api-listen") {
      c.apiListen = parseEndpoint(value());
    } else if (name == "--ports") {
      const std::string& v = value();
      auto dash = v.find('-');
      if (dash == std::string::npos) throw std::invalid_argument("expected FIRST-LAST, got: " + v);
      c.firstPort = static_cast<uint16_t>(parseNumber(v.substr(0, dash), 65535, "port"));
      c.lastPort = static_cast<uint16_t>(parseNumber(v.substr(dash + 1), 65535, "port"));
      // A one-port range such as 20000-20000 is allowed. A first port of 0, or a first port above
      // the last, is refused.
      if (c.firstPort == 0 || c.firstPort > c.lastPort) throw std::invalid_argument("invalid port range: " + v);
    } else if (name == "--token-lifetime") {
      c.tokenLifetime = std::chrono::seconds(parseNumber(value(), 86400 * 30, "token lifetime"));
    } else if (name == "--token-key-file") {
      keyFile = value();
    } else if (name == "--token-burst") {
      // A value of 0 is raised to 1 here and in the next three options, so none of these limits is
      // ever 0.
      c.tokenBurst = std::max<uint64_t>(1, parseNumber(value(), 1000000, "token burst"));
    } else if (name == "--token-rate") {
      c.tokensPerMinute = std::max<uint64_t>(1, parseNumber(value(), 1000000, "token rate"));
    } else if (name == "--otp-per-address") {
      c.otpPerAddressPerHour = std::max<uint64_t>(1, parseNumber(value(), 1000000, "code limit"));
    } else if (name == "--otp-per-hour") {
      c.otpPerHour = std::max<uint64_t>(1, parseNumber(value(), 1000000, "code limit"));
    } else if (name == "--heartbeat") {
      // A value of 0 becomes one second, and the upper bound is one hour.
      c.heartbeatInterval = std::chrono::seconds(std::max<uint64_t>(1, parseNumber(value(), 3600, "heartbeat")));
    } else if (name == "--minimum-version") {
      c.minimumVersion = value();
    } else if (name == "--otp-outbox") {
      c.otpOutbox = value();
    } else if (name == "--smtp-url") {
      c.smtpURL = value();
    } else if (name == "--smtp-from") {
      c.smtpFrom = value();
    } else {
      throw std::invalid_argument("unknown option: " + name);
    }
  }
  // This is checked after the loop, so --domain may appear anywhere on the command line.
  if (c.domain.empty()) throw std::invalid_argument("--domain is required");
  // The key file takes precedence over the environment. An empty environment value counts as
  // unset, which leaves tokenKey at its default.
  if (keyFile) {
    c.tokenKey = readKeyFile(*keyFile);
  } else if (keyFromEnvironment && !keyFromEnvironment->empty()) {
    c.tokenKey = checkedKey(*keyFromEnvironment, "OVD_SERVICE_TOKEN_KEY");
  }
  // The certificate and key are required only when some TLS listener was requested.
  if (!c.tlsListen.empty() && (!c.certificateFile || !c.keyFile))
    throw std::invalid_argument("--listen needs --cert and --key");
  return c;
}

}  // namespace ovd::service
