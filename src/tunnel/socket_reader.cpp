/*
 * Reads handshake frames from a byte stream without overrunning them. read calls readSome until
 * the exact count has arrived, and readHTTPHead takes one byte per call so nothing past the blank
 * line leaves the stream.
 */
#include "tunnel/socket_reader.h"

namespace ovd::tunnel {

namespace {
constexpr const char* PEER_CLOSED = "Peer closed the connection unexpectedly";
}

std::string SocketReader::read(size_t size) {
  std::string out(size, '\0');
  size_t have = 0;
  while (have < size) {
    size_t n = stream_.readSome(out.data() + have, size - have);
    if (n == 0) throw core::ConnectionError(PEER_CLOSED);
    have += n;
  }
  return out;
}

std::string SocketReader::readHTTPHead() {
  std::string head;
  while (head.size() < MAX_HTTP_HEAD_SIZE) {
    char byte = 0;
    if (stream_.readSome(&byte, 1) == 0) throw core::ConnectionError(PEER_CLOSED);
    head.push_back(byte);
    // Only the last four bytes are compared, once per byte read.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
      head.resize(head.size() - 4);
      return head;
    }
  }
  throw core::ConnectionError("HTTP response head is too large");
}

}  // namespace ovd::tunnel
