/*
 * Wraps POSIX sockets for blocking relay I/O. connectTCP connects a non-blocking socket to each
 * resolved address under a poll deadline, then switches the first success back to blocking with
 * TCP_NODELAY. TcpSocket owns the descriptor, closing it on destruction or move-assignment. It
 * maps recv and send failures to exceptions, turning EAGAIN from an expired SO_RCVTIMEO or
 * SO_SNDTIMEO into SocketTimeoutError.
 */
#include "tunnel/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ovd::tunnel {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

timeval toTimeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A zero timeval means "no limit" to the kernel: round a zero timeout up.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

std::string endpointText(const std::string& host, int port) {
  // Hosts containing a colon are bracketed, so an IPv6 literal reads as [::1]:8080 rather than the
  // ambiguous ::1:8080.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Connects `fd` (non-blocking) to `address` within `timeout`; 0 or an errno value.
int connectWithin(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
  if (::connect(fd, address, length) == 0) return 0;
  // EINPROGRESS is the normal answer of a non-blocking connect; any other errno is an immediate
  // failure.
  if (errno != EINPROGRESS) return errno;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, so an EINTR retry does not extend the
    // deadline.
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // Writability only says the attempt ended; SO_ERROR holds whether it succeeded (0) or why it
    // failed.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // The current descriptor is closed before taking over the other's; release leaves the other at
    // -1, so its destructor closes nothing.
    close();
    fd_ = other.release();
  }
  return *this;
}

int TcpSocket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpSocket::setTimeout(std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ < 0) return;
  // An absent timeout stores a zero timeval, which the kernel reads as waiting without limit.
  timeval tv = timeout ? toTimeval(*timeout) : timeval{};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TcpSocket::shutdownRead() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

size_t TcpSocket::readSome(char* buffer, size_t size) {
  if (fd_ < 0) throw core::ConnectionError("Socket is closed");
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw SocketTimeoutError("timed out");
    throw core::ConnectionError(errnoText(errno));
  }
}

void TcpSocket::writeAll(std::string_view data) {
  if (fd_ < 0) throw core::ConnectionError("Socket is closed");
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a peer that has closed fail with EPIPE instead of raising
    // SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw SocketTimeoutError("timed out");
    if (n < 0) throw core::ConnectionError(errnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

TcpSocket connectTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) throw core::ConnectionError("Invalid port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw core::ConnectionError("Cannot resolve " + host + ": " +
                                (rc == EAI_SYSTEM ? errnoText(errno) : std::string(::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // This value is reported only if the loop makes no attempt at all.
  int lastError = EHOSTUNREACH;
  for (addrinfo* a = found; a; a = a->ai_next) {
    TcpSocket socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!socket) {
      lastError = errno;
      continue;
    }
    lastError = connectWithin(socket.fd(), a->ai_addr, a->ai_addrlen, timeout);
    // A failed attempt's socket is closed by its destructor as the loop moves on to the next
    // address.
    if (lastError != 0) continue;
    int flags = ::fcntl(socket.fd(), F_GETFL);
    ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
  }
  std::string message = "Cannot connect to " + endpointText(host, port) + ": " +
                        (lastError == ETIMEDOUT ? std::string("timed out") : errnoText(lastError));
  // Only the last attempt's error decides the type: an earlier timeout followed by a refusal
  // throws a plain ConnectionError.
  if (lastError == ETIMEDOUT) throw SocketTimeoutError(message);
  throw core::ConnectionError(message);
}

}  // namespace ovd::tunnel
