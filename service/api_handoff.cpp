/*
 * Builds and parses the one-line prefix "{secret} {address}\n" that the relay writes ahead of a
 * client's bytes. newHandoffSecret yields 32 random bytes as hex, and handoffLine checks the
 * address before formatting the line. readHandoffLine reads one byte at a time under a single
 * deadline, compares the secret in constant time and checks the address again.
 */
#include "service/api_handoff.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "crypto/digest.h"
#include "http/transport.h"

namespace ovd::service {
namespace {

constexpr size_t MAX_LINE = 128;

bool isAddress(const std::string& text) {
  // An in6_addr is large enough for either family, so one buffer serves both inet_pton calls.
  in6_addr buffer{};
  return inet_pton(AF_INET, text.c_str(), &buffer) == 1 || inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

}  // namespace

std::string newHandoffSecret() { return crypto::toHex(crypto::randomBytes(32)); }

std::string handoffLine(const std::string& secret, const std::string& clientAddress) {
  if (!isAddress(clientAddress)) throw std::invalid_argument("not an address: " + clientAddress);
  return secret + " " + clientAddress + "\n";
}

std::string readHandoffLine(http::SocketTransport& plain, const std::string& secret,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    // The time left is recomputed for each byte, so `timeout` bounds the whole line rather than
    // each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no handoff line in time");
    char c = 0;
    if (plain.readSome(&c, 1, left) == 0) throw std::runtime_error("the connection ended before the handoff line");
    if (c == '\n') break;
    line += c;
    if (line.size() > MAX_LINE) throw std::runtime_error("handoff line too long");
  }
  // Only the first blank splits the line; anything after it, further blanks included, becomes the
  // address and fails isAddress.
  auto blank = line.find(' ');
  if (blank == std::string::npos || !crypto::constantTimeEquals(line.substr(0, blank), secret))
    throw std::runtime_error("a connection without the handoff secret");
  std::string address = line.substr(blank + 1);
  if (!isAddress(address)) throw std::runtime_error("handoff line without an address");
  return address;
}

}  // namespace ovd::service
