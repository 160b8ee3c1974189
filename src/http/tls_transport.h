// TLS on the server side of an accepted TCP connection: a certificate and
// key loaded from memory (TLSServerContext) and the session that runs over
// one connection (TLSTransport), with the same time-out and abort contracts
// as SocketTransport. OpenSSL stays inside tls_transport.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/transport.h"

// OpenSSL's own type names, declared here so that this header needs none of
// its headers.
struct ssl_st;
struct ssl_ctx_st;

namespace ovd::http {

// One certificate with its private key, for accepting TLS 1.2 and newer.
// Immutable after construction and shared by every connection thread.
class TLSServerContext {
 public:
  // Loads both PEM texts from memory (no file is ever written). Throws
  // core::OvdError when they do not hold a certificate and a matching,
  // unencrypted private key. The caller may wipe its copies afterwards.
  TLSServerContext(std::string_view certificatePem, std::string_view privateKeyPem);
  ~TLSServerContext();
  TLSServerContext(const TLSServerContext&) = delete;
  TLSServerContext& operator=(const TLSServerContext&) = delete;

  // The certificate in DER form, as clients receive it.
  const std::string& certificateDer() const { return certificateDer_; }

 private:
  friend class TLSTransport;
  ssl_ctx_st* ctx_ = nullptr;
  std::string certificateDer_;
};

// A server-side TLS session layered on an accepted socket. The socket is put
// in non-blocking mode and every wait is a poll() bounded by the operation's
// time-out: the handshake time-out, readSome's `timeout` (ReadTimeout) and
// the socket's send-stall time-out for writes (SendTimeout). abort(), from
// any thread, aborts the socket, which wakes a blocked read or write with
// ClientDisconnected. Used by one thread at a time apart from abort().
class TLSTransport : public Transport {
 public:
  // Runs the TLS handshake over `plain` within `handshakeTimeout`. `plain` and
  // `context` must outlive this object, and `plain` must not be read or
  // written by anyone else from now on. Throws ReadTimeout when the handshake
  // does not finish in time and ClientDisconnected when it fails, the peer
  // goes away or `plain` is aborted.
  TLSTransport(SocketTransport& plain, const TLSServerContext& context,
               std::chrono::milliseconds handshakeTimeout);
  ~TLSTransport() override;
  TLSTransport(const TLSTransport&) = delete;
  TLSTransport& operator=(const TLSTransport&) = delete;

  // Returns 0 when the peer closed the stream (with or without close_notify).
  size_t readSome(void* data, size_t size, std::chrono::milliseconds timeout) override;
  // Small buffers are gathered into records of up to 16 KiB; everything given
  // is on its way before the call returns.
  void writeAll(const ConstBuffer* buffers, size_t count) override;
  // Sends close_notify (best effort, without waiting for the peer's) and
  // ends the socket's sending direction.
  void shutdownSend() noexcept override;
  void abort() noexcept override;
  std::string peerAddress() const override { return plain_.peerAddress(); }
  uint16_t peerPort() const override { return plain_.peerPort(); }

  // The negotiated protocol version, e.g. "TLSv1.3".
  std::string protocolVersion() const;

 private:
  struct SSLFree {
    void operator()(ssl_st* ssl) const;
  };
  // Throws ClientDisconnected after abort() or a fatal TLS error.
  void checkUsable() const;
  void sendRecords(const char* data, size_t size);
  void flushStaged();

  SocketTransport& plain_;
  std::unique_ptr<ssl_st, SSLFree> ssl_;
  // Set after a fatal TLS error: no further I/O, and no close_notify.
  bool broken_ = false;
  // Small pieces of one writeAll() waiting to go out as one record.
  std::string staged_;
};

}  // namespace ovd::http
