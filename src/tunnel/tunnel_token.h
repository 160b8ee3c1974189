// Tunnel tokens: the short-lived credentials that the relays require,
// fetched from the service's token endpoint.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ovd::tunnel {

// Whether `url` names a tunnel relay rather than the service: its host lies
// under the service's domain but it is not the service's base URL itself.
bool namesTunnelRelay(const std::string& url);

// The token server for `domain`: TUNNEL_TOKEN_SERVER_URL when set, unless a
// domain is given and the variable is unset or names a tunnel relay, in which
// case "https://{domain}". Absent with neither.
std::optional<std::string> tunnelTokenServer(const std::optional<std::string>& domain);

// GETs "{token server}/api/tunnel/token" (10-second limit) and returns the
// response's "token". Answers 429 are retried after 2 and then 4 seconds;
// every other failure (error status, a third 429, no connection, a body
// that is not a JSON object with a text "token") is logged and thrown as
// core::TunnelUnavailableError "Cannot fetch tunnel token: {reason}" at once.
// The token is never logged. core::UserInterrupt passes through.
std::string fetchTunnelToken(const std::optional<std::string>& domain = std::nullopt);

// The same, with the waits between attempts going through `sleep`.
std::string fetchTunnelToken(const std::optional<std::string>& domain,
                             const std::function<void(std::chrono::seconds)>& sleep);

}  // namespace ovd::tunnel
