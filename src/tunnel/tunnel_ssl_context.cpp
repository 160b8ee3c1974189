/*
 * Builds OpenSSL client contexts that verify the peer against the system trust store plus CA
 * bundles named by environment variables, optionally pinned to one TLS version, and runs blocking
 * TLS over an owned socket. shared() keeps one context per pin value in a process-wide table that
 * is never freed; it builds each entry once under a mutex and then publishes a pointer that
 * readers load without locking. warm() fills the unpinned entry ahead of time. connect() binds a
 * context to a socket through configureClient, which sets SNI and the host or IP check, then runs
 * the handshake. readSome and writeAll turn OpenSSL error codes into end of stream,
 * SocketTimeoutError or ConnectionError.
 */
#include "tunnel/tunnel_ssl_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/logging.h"

namespace ovd::tunnel {

namespace ssl = boost::asio::ssl;

namespace {

core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel.tls");
  return logger;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isFile(const char* path) {
  struct stat info {};
  return path && ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool isIPAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The oldest queued OpenSSL error as text (the queue is cleared).
std::string openSSLError(const std::string& fallback) {
  // ERR_get_error pops only the oldest entry, so the rest of the queue is cleared to keep a later
  // call from reporting a stale error.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int protocolOf(TLSVersion version) { return version == TLSVersion::TLS1_2 ? TLS1_2_VERSION : TLS1_3_VERSION; }

// One slot per pin value: none, TLS 1.2, TLS 1.3.
constexpr size_t SLOTS = 3;
// For example, nullopt maps to slot 0, TLS1_2 to 1 and TLS1_3 to 2, which index both arrays of
// SharedContexts.
size_t slotOf(std::optional<TLSVersion> pin) { return pin ? (*pin == TLSVersion::TLS1_2 ? 1 : 2) : 0; }

struct SharedContexts {
  std::mutex mutex;  // guards creation; readers of a published slot take no lock
  // Each entry stays null until its slot is built, then points at the matching element of `owned`;
  // that address is stable because the arrays never move.
  std::array<std::atomic<std::shared_ptr<ssl::context>*>, SLOTS> published{};
  std::array<std::shared_ptr<ssl::context>, SLOTS> owned;  // written once, under `mutex`
};

SharedContexts& sharedContexts() {
  // Never destroyed: contexts are used by detached threads until the process ends.
  static SharedContexts* contexts = new SharedContexts;
  return *contexts;
}

}  // namespace

std::shared_ptr<TunnelSSLContext::Context> TunnelSSLContext::create(std::optional<TLSVersion> pin) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  // With no callback, any verification error aborts the handshake.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(native) != 1)
    log().warning("Cannot load the system trust store: {}", openSSLError("unknown error"));
  // SSL_CERT_FILE replaces OpenSSL's default bundle file; load that file too
  // so that the variable adds to the system store instead of replacing it.
  if (const char* systemFile = X509_get_default_cert_file(); isFile(systemFile))
    SSL_CTX_load_verify_locations(native, systemFile, nullptr);
  // Drops errors from failed default loads, such as a missing default file, so they do not show up
  // in a later openSSLError.
  ERR_clear_error();

  std::set<std::string> seen;
  for (std::string_view name : CA_BUNDLE_ENV_VARS) {
    std::optional<std::string> value = core::getEnv(std::string(name));
    // Skips unset or empty variables and repeated paths: if SSL_CERT_FILE and REQUESTS_CA_BUNDLE
    // both name /a.pem, it is loaded once.
    if (!value || value->empty() || !seen.insert(*value).second) continue;
    bool directory = isDirectory(*value);
    int ok = directory ? SSL_CTX_load_verify_locations(native, nullptr, value->c_str())
                       : SSL_CTX_load_verify_locations(native, value->c_str(), nullptr);
    if (ok != 1) {
      log().warning("Cannot load CA bundle {} from {}: {}", *value, name, openSSLError("unreadable"));
    } else {
      log().debug("Trusting CA {} {} from {}", directory ? "directory" : "file", *value, name);
    }
  }
  // Setting the minimum and maximum to the same version allows only that version to be negotiated.
  if (pin) {
    SSL_CTX_set_min_proto_version(native, protocolOf(*pin));
    SSL_CTX_set_max_proto_version(native, protocolOf(*pin));
  }
  return context;
}

std::shared_ptr<TunnelSSLContext::Context> TunnelSSLContext::shared(std::optional<TLSVersion> pin) {
  SharedContexts& contexts = sharedContexts();
  size_t slot = slotOf(pin);
  // This acquire load pairs with the release store below, so a non-null pointer guarantees that
  // the context in `owned` is fully built.
  if (auto* ready = contexts.published[slot].load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(contexts.mutex);
  // A relaxed load is enough here because the mutex orders it after any earlier publication.
  if (auto* ready = contexts.published[slot].load(std::memory_order_relaxed)) return *ready;
  contexts.owned[slot] = create(pin);
  contexts.published[slot].store(&contexts.owned[slot], std::memory_order_release);
  // `owned` keeps a reference, so the context outlives every caller's copy.
  return contexts.owned[slot];
}

void TunnelSSLContext::warm() {
  // The thread is detached, so nothing waits for it; exceptions are logged and swallowed so they
  // cannot terminate the process.
  std::thread([] {
    try {
      shared();
    } catch (const std::exception& e) {
      log().debug("TLS context warm-up failed: {}", e.what());
    }
  }).detach();
}

void TunnelSSLContext::configureClient(ssl_st* ssl, const std::string& serverName) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An IP address is not sent as SNI; it is matched against the certificate's IP entries instead.
  if (isIPAddress(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    // With this flag "*.example.com" can match, but "w*.example.com" is rejected.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

// ---- TLSConnection ----

TLSConnection TLSConnection::connect(TcpSocket socket, std::shared_ptr<TunnelSSLContext::Context> context,
                                     const std::string& serverName, std::chrono::milliseconds timeout) {
  TLSConnection connection;
  connection.context_ = std::move(context);
  connection.socket_ = std::move(socket);
  // The timeout is set before the handshake so that a stalled SSL_connect returns
  // WANT_READ/WANT_WRITE, which is reported below as a timeout.
  connection.socket_.setTimeout(timeout);
  connection.ssl_ = SSL_new(connection.context_->native_handle());
  if (!connection.ssl_) throw core::ConnectionError("TLS setup failed: " + openSSLError("SSL_new"));
  SSL_set_fd(connection.ssl_, connection.socket_.fd());
  TunnelSSLContext::configureClient(connection.ssl_, serverName);
  // Empties the queue so that the error inspection below sees only this handshake's errors.
  ERR_clear_error();
  int rc = SSL_connect(connection.ssl_);
  if (rc != 1) {
    int error = SSL_get_error(connection.ssl_, rc);
    long verify = SSL_get_verify_result(connection.ssl_);
    std::string reason;
    // The verify result is checked first because a rejected certificate also fails the handshake,
    // and this gives the precise reason.
    if (verify != X509_V_OK) {
      reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    } else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      throw SocketTimeoutError("TLS handshake with " + serverName + " timed out");
    } else {
      reason = openSSLError(error == SSL_ERROR_SYSCALL ? "connection closed during handshake"
                                                       : "handshake failed");
    }
    // Throwing destroys `connection`, whose reset() frees the SSL object and closes the socket.
    throw core::ConnectionError("TLS handshake with " + serverName + " failed: " + reason);
  }
  return connection;
}

TLSConnection::TLSConnection(TLSConnection&& other) noexcept
    : context_(std::move(other.context_)), socket_(std::move(other.socket_)), ssl_(other.ssl_) {
  // Nulling the source keeps its destructor from freeing the SSL object that now belongs here.
  other.ssl_ = nullptr;
}

TLSConnection& TLSConnection::operator=(TLSConnection&& other) noexcept {
  if (this != &other) {
    // Releases this connection's own SSL object and socket before taking over the other's.
    reset();
    context_ = std::move(other.context_);
    socket_ = std::move(other.socket_);
    ssl_ = other.ssl_;
    other.ssl_ = nullptr;
  }
  return *this;
}

TLSConnection::~TLSConnection() { reset(); }

void TLSConnection::reset() {
  if (ssl_) {
    // Sends close_notify only after a completed handshake on an open socket, and does not wait for
    // the peer's reply.
    if (socket_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  socket_.close();
}

size_t TLSConnection::readSome(char* buffer, size_t size) {
  if (!ssl_) throw core::ConnectionError("TLS connection is closed");
  // A zero-size request returns 0 without calling SSL_read_ex; callers also receive 0 at end of
  // stream.
  if (size == 0) return 0;
  for (;;) {
    size_t read = 0;
    int rc = SSL_read_ex(ssl_, buffer, size, &read);
    if (rc == 1) return read;
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // A signal interruption retries the read; any other WANT result means the socket timeout
      // expired.
      if (errno == EINTR) continue;
      ERR_clear_error();
      throw SocketTimeoutError("timed out");
    }
    // The peer closed TCP without close_notify, and no error is queued, so this is treated as end
    // of stream.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without close_notify
    throw core::ConnectionError("TLS read failed: " + openSSLError("error"));
  }
}

void TLSConnection::writeAll(std::string_view data) {
  if (!ssl_) throw core::ConnectionError("TLS connection is closed");
  while (!data.empty()) {
    size_t written = 0;
    int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (rc == 1) {
      // A successful call may have written only part of the data, so the loop continues until
      // everything is sent.
      data.remove_prefix(written);
      continue;
    }
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      throw SocketTimeoutError("timed out");
    }
    throw core::ConnectionError("TLS write failed: " + openSSLError("error"));
  }
}

// Returns an empty string once the connection is closed or moved from.
std::string TLSConnection::protocolVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

}  // namespace ovd::tunnel
