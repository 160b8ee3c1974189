// The byte stream under one HTTP connection: a plain TCP socket, or a TLS
// session layered on one (tls_transport.h). Blocking, used by the connection's own
// thread only, except abort(), which any thread may call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ovd::http {

// A piece of memory to send; the caller keeps it alive during the call.
struct ConstBuffer {
  const void* data;
  size_t size;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads at most `size` bytes into `data`, waiting up to `timeout` for the
  // first one. Returns 0 at the end of the stream. Throws ReadTimeout when
  // nothing arrived in time and ClientDisconnected on a reset or after abort().
  virtual size_t readSome(void* data, size_t size, std::chrono::milliseconds timeout) = 0;

  // Sends every byte of `buffers` in order, straight from the caller's memory.
  // Throws SendTimeout when no byte could be sent for the send-stall time-out
  // and ClientDisconnected when the peer is gone or after abort().
  virtual void writeAll(const ConstBuffer* buffers, size_t count) = 0;

  // Sends `prefix` (may be empty), then `length` bytes of the open file `fd`
  // from `offset`; the descriptor's own file position is left alone. Returns
  // the file bytes sent, fewer than `length` only when the file ended first
  // (the prefix then still went out). Throws like writeAll(), and
  // std::runtime_error when the file cannot be read. This default reads the
  // file in large pieces into one buffer kept for the next call and sends
  // them with writeAll() (TLS); a plain socket sends straight from the page cache.
  virtual uint64_t sendFile(std::string_view prefix, int fd, uint64_t offset, uint64_t length);

  // Ends our sending direction (after the last answer); reading stays possible.
  virtual void shutdownSend() noexcept = 0;

  // Ends both directions so that a blocked read or write of the owning thread
  // returns with ClientDisconnected. Safe from any thread; idempotent.
  virtual void abort() noexcept = 0;

  // The peer's address as text ("127.0.0.1", "::1") and port.
  virtual std::string peerAddress() const = 0;
  virtual uint16_t peerPort() const = 0;

 private:
  std::unique_ptr<char[]> fileBuffer_;  // the default sendFile()'s buffer, made on first use
};

// A connected TCP socket in blocking mode. Reads wait with poll() for their
// time-out; writes use sendmsg() with SO_SNDTIMEO set to the send-stall
// time-out, so a bulk write is one system call while the client keeps up.
// sendFile() uses sendfile(2) under the same time-out, corked (TCP_CORK) so
// that the prefix shares a segment with the file's first bytes and only full
// segments leave until the call ends.
class SocketTransport : public Transport {
 public:
  // Takes ownership of `fd` (closed by the destructor). A zero stall time-out
  // means writes may block for ever.
  SocketTransport(int fd, std::chrono::milliseconds sendStallTimeout);
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  size_t readSome(void* data, size_t size, std::chrono::milliseconds timeout) override;
  void writeAll(const ConstBuffer* buffers, size_t count) override;
  uint64_t sendFile(std::string_view prefix, int fd, uint64_t offset, uint64_t length) override;
  void shutdownSend() noexcept override;
  void abort() noexcept override;
  std::string peerAddress() const override { return peerAddress_; }
  uint16_t peerPort() const override { return peerPort_; }

  // Waits up to `timeout` for data and copies up to `size` bytes without
  // consuming them (protocol sniffing before a TLS wrap). Returns 0 at the end
  // of the stream; throws like readSome().
  size_t peek(void* data, size_t size, std::chrono::milliseconds timeout);

  int nativeHandle() const { return fd_; }
  // Whether abort() has run (any thread may ask).
  bool aborted() const { return aborted_.load(std::memory_order_relaxed); }
  // The send-stall time-out given at construction (0: none), for a layer on
  // top that does its own writing.
  std::chrono::milliseconds sendStallTimeout() const { return sendStallTimeout_; }

 private:
  size_t receive(void* data, size_t size, std::chrono::milliseconds timeout, int flags);
  void sendBuffers(const ConstBuffer* buffers, size_t count, int flags);
  void throwIfAborted() const;

  int fd_;
  std::chrono::milliseconds sendStallTimeout_;
  std::atomic<bool> aborted_{false};
  std::string peerAddress_;
  uint16_t peerPort_ = 0;
};

}  // namespace ovd::http
