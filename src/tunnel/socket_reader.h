// Exact-size reads from a blocking byte stream, for handshakes that must
// leave every byte behind their own frame in the stream (proxy handshakes,
// the WebSocket upgrade).
#pragma once

#include <cstddef>
#include <string>

#include "tunnel/tcp_socket.h"

namespace ovd::tunnel {

class SocketReader {
 public:
  // Largest HTTP response head readHTTPHead() accepts.
  static constexpr size_t MAX_HTTP_HEAD_SIZE = 65536;

  // Reads from `stream`, which must outlive the reader. Never reads ahead.
  explicit SocketReader(ByteStream& stream) : stream_(stream) {}

  // Exactly `size` bytes. Throws core::ConnectionError "Peer closed the
  // connection unexpectedly" when the stream ends first, and passes on the
  // stream's own errors.
  std::string read(size_t size);
  // The bytes up to a blank line (CR LF CR LF), read one at a time and
  // returned without that final CR LF CR LF. Throws core::ConnectionError
  // "HTTP response head is too large" once MAX_HTTP_HEAD_SIZE bytes were
  // read without the end, and "Peer closed the connection unexpectedly"
  // when the stream ends first.
  std::string readHTTPHead();

 private:
  ByteStream& stream_;
};

}  // namespace ovd::tunnel
