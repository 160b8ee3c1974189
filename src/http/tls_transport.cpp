#include "http/tls_transport.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "http/errors.h"

namespace ovd::http {

namespace {

using Clock = std::chrono::steady_clock;

// One TLS record carries at most 16 KiB of data: pieces are gathered up to it.
constexpr size_t RECORD_SIZE = 16 * 1024;
// The longest SSL_write call (its length is an int).
constexpr size_t MAX_WRITE = 1u << 30;
// How long shutdownSend() may wait for room to send close_notify.
constexpr std::chrono::milliseconds CLOSE_NOTIFY_WAIT{1000};

std::string opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// A socket BIO whose writes use send() with MSG_NOSIGNAL: OpenSSL's own
// socket BIO uses write(), which raises SIGPIPE on a connection the peer has
// reset, and the program does not ignore that signal.
struct SocketBioState {
  int fd = -1;
  bool eof = false;  // recv() reported the end of the stream
};

int socketBioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(state->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int socketBioRead(BIO* bio, char* data, size_t size, size_t* readBytes) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *readBytes = 0;
  for (;;) {
    ssize_t n = ::recv(state->fd, data, size, 0);
    if (n > 0) {
      *readBytes = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      state->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

long socketBioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // OpenSSL asks this to tell an end of stream from a read error.
      return static_cast<SocketBioState*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int socketBioDestroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ovd socket");
    if (m == nullptr || BIO_meth_set_write_ex(m, socketBioWrite) != 1 ||
        BIO_meth_set_read_ex(m, socketBioRead) != 1 || BIO_meth_set_ctrl(m, socketBioCtrl) != 1 ||
        BIO_meth_set_destroy(m, socketBioDestroy) != 1) {
      throw core::OvdError(opensslError("Cannot set up the TLS socket layer"));
    }
    return m;
  }();
  return method;
}

BIO* newSocketBio(int fd) {
  BIO* bio = BIO_new(socketBioMethod());
  if (bio == nullptr) throw core::OvdError(opensslError("Cannot create a TLS socket layer"));
  auto* state = new SocketBioState;
  state->fd = fd;
  BIO_set_data(bio, state);
  BIO_set_init(bio, 1);
  return bio;
}

enum class Stage { Handshake, Read, Write };

[[noreturn]] void throwTimeout(Stage stage) {
  switch (stage) {
    case Stage::Handshake:
      throw ReadTimeout("TLS handshake timed out");
    case Stage::Read:
      throw ReadTimeout("No data within the read time-out");
    case Stage::Write:
      break;
  }
  throw SendTimeout("Send stalled: the client stopped reading");
}

// Waits until the socket is ready for `events`, the deadline passes (the
// stage's time-out error) or the socket is aborted (which wakes poll()).
void waitReady(int fd, short events, std::optional<Clock::time_point> deadline, Stage stage) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) throwTimeout(stage);
      ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd pfd{fd, events, 0};
    int rc = ::poll(&pfd, 1, ms);
    if (rc > 0) return;
    if (rc == 0) throwTimeout(stage);
    if (errno != EINTR) throw ClientDisconnected(std::string("poll failed: ") + std::strerror(errno));
  }
}

// Repeats one OpenSSL call (SSL_accept, SSL_read, SSL_write) until it makes
// progress, waiting for the socket in between. Returns its positive result,
// or 0 when the peer has closed the stream.
template <class Call>
int drive(ssl_st* ssl, SocketTransport& plain, Stage stage, std::optional<Clock::time_point> deadline,
          bool& broken, const Call& call) {
  for (;;) {
    if (plain.aborted()) throw ClientDisconnected("Connection aborted");
    ERR_clear_error();
    errno = 0;
    int rc = call();
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ) {
      waitReady(plain.nativeHandle(), POLLIN, deadline, stage);
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      waitReady(plain.nativeHandle(), POLLOUT, deadline, stage);
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN && stage == Stage::Read) return 0;
    broken = true;
    if (plain.aborted()) throw ClientDisconnected("Connection aborted");
    const char* what = stage == Stage::Handshake ? "TLS handshake failed" : "TLS connection failed";
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      int sysErr = errno;
      throw ClientDisconnected(std::string(what) + ": " +
                               (sysErr != 0 ? std::strerror(sysErr) : "connection closed by the peer"));
    }
    if (err == SSL_ERROR_ZERO_RETURN)
      throw ClientDisconnected(std::string(what) + ": connection closed by the peer");
    throw ClientDisconnected(opensslError(what));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

TLSServerContext::TLSServerContext(std::string_view certificatePem, std::string_view privateKeyPem) {
  // A passphrase callback that refuses: an encrypted key fails instead of
  // prompting on the terminal.
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  auto readCertificate = [&]() {
    BIO* in = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* cert = in ? PEM_read_bio_X509(in, nullptr, noPassphrase, nullptr) : nullptr;
    BIO_free(in);
    return cert;
  };
  auto readKey = [&]() {
    BIO* in = BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
    EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, noPassphrase, nullptr) : nullptr;
    BIO_free(in);
    return key;
  };
  if (certificatePem.size() > INT_MAX || privateKeyPem.size() > INT_MAX)
    throw core::OvdError("TLS certificate or key too large");

  std::unique_ptr<X509, decltype(&X509_free)> cert(readCertificate(), X509_free);
  if (!cert) throw core::OvdError(opensslError("Invalid TLS certificate"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(readKey(), EVP_PKEY_free);
  if (!key) throw core::OvdError(opensslError("Invalid TLS private key"));

  unsigned char* der = nullptr;
  int derLength = i2d_X509(cert.get(), &der);
  if (derLength <= 0) throw core::OvdError(opensslError("Cannot encode the TLS certificate"));
  certificateDer_.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength));
  OPENSSL_free(der);

  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw core::OvdError(opensslError("Cannot create a TLS context"));
  // The destructor does not run when the constructor throws.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> guard(ctx_, SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1)
    throw core::OvdError(opensslError("Cannot set the minimum TLS version"));
  // A peer that closes without close_notify reads as an ordinary end of
  // stream (HTTP framing tells a cut-off message). Nobody resumes sessions
  // with this server: no tickets, no session cache.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx_, 0);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate(ctx_, cert.get()) != 1)
    throw core::OvdError(opensslError("Cannot use the TLS certificate"));
  if (SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1 || SSL_CTX_check_private_key(ctx_) != 1)
    throw core::OvdError(opensslError("The TLS private key does not match the certificate"));
  guard.release();
}

TLSServerContext::~TLSServerContext() { SSL_CTX_free(ctx_); }

// ---------------------------------------------------------------------------

void TLSTransport::SSLFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

TLSTransport::TLSTransport(SocketTransport& plain, const TLSServerContext& context,
                           std::chrono::milliseconds handshakeTimeout)
    : plain_(plain) {
  const auto deadline = Clock::now() + handshakeTimeout;
  ssl_.reset(SSL_new(context.ctx_));
  if (!ssl_) throw core::OvdError(opensslError("Cannot create a TLS session"));
  BIO* bio = newSocketBio(plain_.nativeHandle());
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference, owned by the session
  SSL_set_accept_state(ssl_.get());
  int fd = plain_.nativeHandle();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw ClientDisconnected(std::string("Cannot make the socket non-blocking: ") + std::strerror(errno));
  drive(ssl_.get(), plain_, Stage::Handshake, deadline, broken_, [&] { return SSL_accept(ssl_.get()); });
}

TLSTransport::~TLSTransport() = default;

void TLSTransport::checkUsable() const {
  if (plain_.aborted()) throw ClientDisconnected("Connection aborted");
  if (broken_) throw ClientDisconnected("TLS session failed earlier");
}

size_t TLSTransport::readSome(void* data, size_t size, std::chrono::milliseconds timeout) {
  checkUsable();
  if (size == 0) return 0;
  const int length = static_cast<int>(std::min<size_t>(size, INT_MAX));
  int n = drive(ssl_.get(), plain_, Stage::Read, Clock::now() + timeout, broken_,
                [&] { return SSL_read(ssl_.get(), data, length); });
  return static_cast<size_t>(n);
}

void TLSTransport::sendRecords(const char* data, size_t size) {
  const auto stall = plain_.sendStallTimeout();
  while (size > 0) {
    const int length = static_cast<int>(std::min(size, MAX_WRITE));
    // Every SSL_write that returns has sent at least one record: the stall
    // deadline starts afresh for the next one.
    std::optional<Clock::time_point> deadline;
    if (stall.count() > 0) deadline = Clock::now() + stall;
    int n = 0;
    try {
      n = drive(ssl_.get(), plain_, Stage::Write, deadline, broken_,
                [&] { return SSL_write(ssl_.get(), data, length); });
    } catch (...) {
      // A write cut short cannot be resumed with other data: the session is
      // done for (and gets no close_notify).
      broken_ = true;
      throw;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void TLSTransport::flushStaged() {
  if (staged_.empty()) return;
  sendRecords(staged_.data(), staged_.size());
  staged_.clear();
}

void TLSTransport::writeAll(const ConstBuffer* buffers, size_t count) {
  checkUsable();
  staged_.clear();
  for (size_t i = 0; i < count; ++i) {
    const char* data = static_cast<const char*>(buffers[i].data);
    size_t size = buffers[i].size;
    if (size == 0) continue;
    // Fill the record being gathered first, so that a header block and the
    // start of the body share one record.
    if (!staged_.empty() || size < RECORD_SIZE) {
      size_t take = std::min(size, RECORD_SIZE - staged_.size());
      staged_.append(data, take);
      data += take;
      size -= take;
      if (staged_.size() == RECORD_SIZE) flushStaged();
    }
    if (size >= RECORD_SIZE) {
      sendRecords(data, size);
    } else if (size > 0) {
      staged_.append(data, size);
    }
  }
  flushStaged();
}

void TLSTransport::shutdownSend() noexcept {
  if (!broken_ && !plain_.aborted()) {
    const auto deadline = Clock::now() + CLOSE_NOTIFY_WAIT;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_shutdown(ssl_.get());
      // 0: our close_notify is out; 1: the peer's came in as well.
      if (rc >= 0) break;
      if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_WRITE) break;
      try {
        waitReady(plain_.nativeHandle(), POLLOUT, deadline, Stage::Write);
      } catch (const std::exception&) {
        break;
      }
    }
    ERR_clear_error();
  }
  plain_.shutdownSend();
}

void TLSTransport::abort() noexcept { plain_.abort(); }

std::string TLSTransport::protocolVersion() const { return SSL_get_version(ssl_.get()); }

}  // namespace ovd::http
