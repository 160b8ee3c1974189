// How the relay hands the API connections of its TLS front to the API server
// together with the client's real address.
//
// The API server listens for them on 127.0.0.1, on a port only the relay is
// told of; the relay connects there and sends one line before the client's
// bytes:
//   "{secret} {client address}\n"
// The secret is random per process and never leaves it, so no one else can
// name an address there: a connection without it is closed unserved.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ovd::http {
class SocketTransport;
}

namespace ovd::service {

struct APIHandoff {
  uint16_t port = 0;   // the handoff listener on 127.0.0.1; 0: the API takes no handoffs
  std::string secret;  // 64 hexadecimal digits
};

// A new random secret.
std::string newHandoffSecret();

// The line the relay sends first; std::invalid_argument when `clientAddress`
// is not an IP address in text form.
std::string handoffLine(const std::string& secret, const std::string& clientAddress);

// Reads the handoff line from the start of `plain`, byte by byte so that the
// client's bytes stay unread, within `timeout` in all. Returns the client
// address; throws std::runtime_error when the line is missing, malformed or
// carries another secret, and lets the transport's errors pass.
std::string readHandoffLine(http::SocketTransport& plain, const std::string& secret,
                            std::chrono::milliseconds timeout);

}  // namespace ovd::service
