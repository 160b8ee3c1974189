#include "service/service_config.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ovd::service {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

uint64_t parseNumber(const std::string& text, uint64_t max, const std::string& what) {
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit))
    throw std::invalid_argument("invalid " + what + ": " + text);
  uint64_t v = std::stoull(text);
  if (v > max) throw std::invalid_argument("invalid " + what + ": " + text);
  return v;
}

}  // namespace

Endpoint parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw std::invalid_argument("expected HOST:PORT, got: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<uint16_t>(parseNumber(text.substr(colon + 1), 65535, "port"))};
}

std::optional<std::string> subdomainOf(const std::string& host, const std::string& domain) {
  std::string h = lower(host);
  std::string d = lower(domain);
  while (!h.empty() && h.back() == '.') h.pop_back();
  while (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty() || h.size() <= d.size() + 1) return std::nullopt;
  if (h.compare(h.size() - d.size(), d.size(), d) != 0 || h[h.size() - d.size() - 1] != '.') return std::nullopt;
  return h.substr(0, h.size() - d.size() - 1);
}

std::string serviceUsage() {
  return "usage: ovd-service --domain DOMAIN [--listen HOST:PORT]... [--cert FILE --key FILE]\n"
         "                   [--api-listen HOST:PORT] [--ports FIRST-LAST] [--token-lifetime SECONDS]\n"
         "                   [--heartbeat SECONDS] [--minimum-version VERSION]\n"
         "                   [--otp-outbox FILE] [--smtp-url URL --smtp-from ADDRESS]\n"
         "\n"
         "Serves the Ovidrop API (version, tunnel list, tunnel tokens) over HTTP on --api-listen\n"
         "(default 127.0.0.1:8000) and, on every --listen address, TLS for the bore relay:\n"
         "\"0.DOMAIN\" is the relay's control host, \"PORT.DOMAIN\" the public address of a tunnel,\n"
         "and \"DOMAIN\" or \"api.DOMAIN\" the API. The certificate must cover DOMAIN and *.DOMAIN.\n"
         "One-time codes of recipient e-mail verification are appended to --otp-outbox (JSON lines)\n"
         "and/or mailed through the SMTP relay --smtp-url; with neither, code requests fail.\n";
}

ServiceConfig parseServiceArguments(const std::vector<std::string>& arguments) {
  ServiceConfig c;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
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
      if (c.firstPort == 0 || c.firstPort > c.lastPort) throw std::invalid_argument("invalid port range: " + v);
    } else if (name == "--token-lifetime") {
      c.tokenLifetime = std::chrono::seconds(parseNumber(value(), 86400 * 30, "token lifetime"));
    } else if (name == "--heartbeat") {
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
  if (c.domain.empty()) throw std::invalid_argument("--domain is required");
  if (!c.tlsListen.empty() && (!c.certificateFile || !c.keyFile))
    throw std::invalid_argument("--listen needs --cert and --key");
  return c;
}

}  // namespace ovd::service
