#include "http/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "http/errors.h"

namespace ovd::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) { return std::strerror(err); }

// The errors of a send to the socket, sendmsg() and sendfile() alike.
[[noreturn]] void throwSendError(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) throw SendTimeout("Send stalled: the client stopped reading");
  // EPIPE, ECONNRESET and the like: the peer is gone. Any other error
  // leaves the stream unusable just the same.
  throw ClientDisconnected("send failed: " + errnoText(err));
}

// Holds SIGPIPE back from this thread while it lives: sendfile() has no
// MSG_NOSIGNAL, and a peer that went away must end the transfer with EPIPE,
// not the process. A SIGPIPE raised meanwhile is taken off the pending set.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!alreadyPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool alreadyPending_ = false;
};

// The default sendFile()'s piece: large enough that the per-call costs of
// reading and writing vanish, small enough to stay in the CPU caches.
constexpr size_t FILE_PIECE = 256 * 1024;
// The most one sendfile() call moves on Linux.
constexpr uint64_t MAX_SENDFILE = 0x7ffff000;

}  // namespace

uint64_t Transport::sendFile(std::string_view prefix, int fd, uint64_t offset, uint64_t length) {
  if (!fileBuffer_) fileBuffer_ = std::make_unique_for_overwrite<char[]>(FILE_PIECE);
  uint64_t sent = 0;
  bool ended = false;
  while (!ended && (sent < length || !prefix.empty())) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(length - sent, FILE_PIECE));
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, fileBuffer_.get() + got, want - got, static_cast<off_t>(offset + sent + got));
      if (n < 0 && errno == EINTR) continue;
      // Not a std::system_error: that one stands for a connection the user closed.
      if (n < 0) throw std::runtime_error("Cannot read the file being sent: " + errnoText(errno));
      if (n == 0) {
        ended = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    ConstBuffer pieces[2];
    size_t count = 0;
    if (!prefix.empty()) pieces[count++] = {prefix.data(), prefix.size()};
    if (got > 0) pieces[count++] = {fileBuffer_.get(), got};
    prefix = {};
    if (count > 0) writeAll(pieces, count);
    sent += got;
  }
  return sent;
}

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

void SocketTransport::throwIfAborted() const {
  if (aborted_.load(std::memory_order_relaxed)) throw ClientDisconnected("Connection aborted");
}

void SocketTransport::writeAll(const ConstBuffer* buffers, size_t count) { sendBuffers(buffers, count, 0); }

uint64_t SocketTransport::sendFile(std::string_view prefix, int fd, uint64_t offset, uint64_t length) {
  // Corked while the prefix and the file go out, so that only full segments
  // leave (the socket has TCP_NODELAY, which would push a short one after the
  // prefix and at the end of every batch of pages sendfile() hands over);
  // uncorking sends the rest, also when the file had nothing to add.
  struct Cork {
    int fd;
    explicit Cork(int f) : fd(f) { set(1); }
    ~Cork() { set(0); }
    void set(int on) const { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  } cork(fd_);
  if (!prefix.empty()) {
    const ConstBuffer head{prefix.data(), prefix.size()};
    sendBuffers(&head, 1, 0);
  }
  SigpipeGuard noSigpipe;
  uint64_t sent = 0;
  while (sent < length) {
    throwIfAborted();
    auto position = static_cast<off_t>(offset + sent);
    ssize_t n = ::sendfile(fd_, fd, &position, static_cast<size_t>(std::min(length - sent, MAX_SENDFILE)));
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ended
    const int err = errno;
    if (err == EINTR) continue;
    // A file that sendfile() cannot take (no page cache behind it): copy it.
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
      return sent + Transport::sendFile({}, fd, offset + sent, length - sent);
    throwSendError(err);
  }
  return sent;
}

void SocketTransport::sendBuffers(const ConstBuffer* buffers, size_t count, int flags) {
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
      throwIfAborted();
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = pieces;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | flags);
      if (sent < 0) {
        int err = errno;
        if (err == EINTR) continue;
        throwSendError(err);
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
