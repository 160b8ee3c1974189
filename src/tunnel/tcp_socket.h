// Blocking TCP sockets for relay connections: an owning socket handle, the
// byte-stream interface shared with TLS connections, and a connect that
// tries every address a name resolves to.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace ovd::tunnel {

// A socket operation that did not complete within the socket's timeout.
class SocketTimeoutError : public core::ConnectionError {
 public:
  using core::ConnectionError::ConnectionError;
};

// A blocking, bidirectional byte stream (a TCP socket or a TLS connection over one).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most `size` bytes, waiting for at least one; 0 means the peer
  // ended its stream. Throws core::ConnectionError (SocketTimeoutError when
  // the stream's timeout passed first).
  virtual size_t readSome(char* buffer, size_t size) = 0;
  // Writes every byte or throws core::ConnectionError.
  virtual void writeAll(std::string_view data) = 0;
};

// Owns one connected blocking TCP socket and closes it when destroyed.
// Move-only. Not safe for concurrent use from several threads.
class TcpSocket : public ByteStream {
 public:
  TcpSocket() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket() override;
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.release()) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  explicit operator bool() const { return isOpen(); }
  int fd() const { return fd_; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release();
  void close();

  // Bounds every later read and write (absent: wait without limit).
  void setTimeout(std::optional<std::chrono::milliseconds> timeout);
  // Ends the reading direction; errors are ignored.
  void shutdownRead();

  size_t readSome(char* buffer, size_t size) override;
  void writeAll(std::string_view data) override;

 private:
  int fd_ = -1;
};

// Opens a TCP connection to host:port, trying each address the name
// resolves to in turn, each attempt bounded by `timeout`. The socket is
// returned blocking, without a timeout set. Throws core::ConnectionError
// (SocketTimeoutError when the last attempt timed out) naming host and port.
TcpSocket connectTCP(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace ovd::tunnel
