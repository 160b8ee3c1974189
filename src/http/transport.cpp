#include "http/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "http/errors.h"

namespace ovd::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

SocketTransport::SocketTransport(int fd, std::chrono::milliseconds sendStallTimeout)
    : fd_(fd), sendStallTimeout_(sendStallTimeout) {
  if (sendStallTimeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(sendStallTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((sendStallTimeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      peerPort_ = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      peerPort_ = ntohs(in6->sin6_port);
    }
    peerAddress_ = text;
  }
}

SocketTransport::~SocketTransport() {
  if (fd_ >= 0) ::close(fd_);
}

size_t SocketTransport::receive(void* data, size_t size, std::chrono::milliseconds timeout, int flags) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (aborted_.load(std::memory_order_relaxed)) throw ClientDisconnected("Connection aborted");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw ClientDisconnected("poll failed: " + errnoText(errno));
    }
    if (rc == 0) throw ReadTimeout("No data within the read time-out");
    ssize_t n = ::recv(fd_, data, size, flags);
    if (n >= 0) {
      if (n == 0 && aborted_.load(std::memory_order_relaxed)) throw ClientDisconnected("Connection aborted");
      return static_cast<size_t>(n);
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw ClientDisconnected("recv failed: " + errnoText(errno));
  }
}

size_t SocketTransport::readSome(void* data, size_t size, std::chrono::milliseconds timeout) {
  return receive(data, size, timeout, 0);
}

size_t SocketTransport::peek(void* data, size_t size, std::chrono::milliseconds timeout) {
  return receive(data, size, timeout, MSG_PEEK);
}

void SocketTransport::writeAll(const ConstBuffer* buffers, size_t count) {
  // Up to 8 pieces are enough for every caller of this layer (header block,
  // chunk header, data, chunk trailer); more go out in several calls.
  constexpr size_t MAX_PIECES = 8;
  while (count > 0) {
    iovec iov[MAX_PIECES];
    size_t n = 0;
    size_t total = 0;
    for (; n < std::min(count, MAX_PIECES); ++n) {
      iov[n].iov_base = const_cast<void*>(buffers[n].data);
      iov[n].iov_len = buffers[n].size;
      total += buffers[n].size;
    }
    buffers += n;
    count -= n;
    iovec* cur = iov;
    size_t pieces = n;
    while (total > 0) {
      if (aborted_.load(std::memory_order_relaxed)) throw ClientDisconnected("Connection aborted");
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = pieces;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
          throw SendTimeout("Send stalled: the client stopped reading");
        // EPIPE, ECONNRESET and the like: the peer is gone. Any other error
        // leaves the stream unusable just the same.
        throw ClientDisconnected("send failed: " + errnoText(err));
      }
      auto done = static_cast<size_t>(sent);
      total -= done;
      while (pieces > 0 && done >= cur->iov_len) {
        done -= cur->iov_len;
        ++cur;
        --pieces;
      }
      if (pieces > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + done;
        cur->iov_len -= done;
      }
    }
  }
}

void SocketTransport::shutdownSend() noexcept { ::shutdown(fd_, SHUT_WR); }

void SocketTransport::abort() noexcept {
  aborted_.store(true, std::memory_order_relaxed);
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace ovd::http
