// A URL split into its parts, by libcurl's URL parser (RFC 3986 with the
// leniencies browsers share). The one place that takes "scheme://…" apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovd::util {

struct URL {
  std::string scheme;                   // lower case, e.g. "https"
  std::optional<std::string> user;      // percent-decoded; absent without user info
  std::optional<std::string> password;  // percent-decoded; absent without ":" in the user info
  std::string host;                     // as written, never empty; IPv6 without brackets or zone
  std::optional<uint16_t> port;         // as written (leading zeros read away); absent when not given
  std::string path;                     // as written, still percent-encoded; "/" when the URL has none
  std::optional<std::string> query;     // after "?", still encoded; absent without "?"
  std::optional<std::string> fragment;  // after "#", still encoded; absent when missing or empty

  // The parts of `text`, which must read "scheme://" followed by a host;
  // any scheme is accepted. Absent for anything else: no scheme, an empty
  // host, a port outside 0-65535, spaces or control characters, a malformed
  // IPv6 literal. Dot segments in the path are kept as written.
  static std::optional<URL> parse(std::string_view text);

  // The given port, else the scheme's default (80 for http, 443 for https),
  // else absent.
  std::optional<uint16_t> effectivePort() const;

  // "host[:port]" with IPv6 hosts in brackets, the port only when given.
  std::string hostPort() const;

  // "scheme://host[:port]" as a browser's origin reads: scheme and host in
  // lower case, IPv6 hosts in brackets, the port dropped when it is the
  // scheme's default.
  std::string origin() const;
};

}  // namespace ovd::util
