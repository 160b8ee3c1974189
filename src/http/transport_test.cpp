/*
 * Tests both file-sending paths over a real TCP pair: SocketTransport's sendfile(2) path, and
 * Transport's copying default, reached through a wrapper that forwards every other call to a
 * SocketTransport. The first test sends a prefix plus a file span for several offsets and lengths.
 * A background reader collects the bytes until the sender shuts its side, and the test checks the
 * returned count, the bytes received, and that the descriptor's own position never moves. The
 * second test checks that abort() from another thread ends a send blocked on a full socket, and
 * that a send-stall time-out raises SendTimeout.
 */
#include "http/transport.h"

#include <gtest/gtest.h>

#include <future>

#include "http/errors.h"
#include "http_test_support.h"

namespace ovd::http {
namespace {

using namespace std::chrono_literals;
using testing::tcpPair;
using testing::TempDir;

// Sends through a socket but keeps Transport's own sendFile(): the copying
// path that every transport without sendfile(2) (TLS) takes.
class CopyingTransport : public Transport {
 public:
  // sendFile is not overridden here, so calls reach Transport::sendFile, which preads into its own
  // buffer and hands each piece to writeAll below, and so to the wrapped socket.
  explicit CopyingTransport(SocketTransport& plain) : plain_(plain) {}
  size_t readSome(void* data, size_t size, std::chrono::milliseconds timeout) override {
    return plain_.readSome(data, size, timeout);
  }
  void writeAll(const ConstBuffer* buffers, size_t count) override { plain_.writeAll(buffers, count); }
  void shutdownSend() noexcept override { plain_.shutdownSend(); }
  void abort() noexcept override { plain_.abort(); }
  std::string peerAddress() const override { return plain_.peerAddress(); }
  uint16_t peerPort() const override { return plain_.peerPort(); }

 private:
  SocketTransport& plain_;
};

// Runs until recv returns 0, which only happens after the sender's shutdownSend(), or until recv
// fails.
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The descriptor is -1 when open() fails, which the test's ASSERT_GE catches before any use.
struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() { ::close(fd); }
  int fd;
};

TEST(TransportSendFile, SendsThePrefixAndTheSpanAndStopsWhereTheFileEnds) {
  TempDir dir;
  const std::string data = testing::randomBytes(3 * 1024 * 1024 + 17, 3);
  const auto path = (dir.path() / "data.bin").string();
  testing::writeFile(path, data);
  OpenFile file(path);
  ASSERT_GE(file.fd, 0);
  ::lseek(file.fd, 5, SEEK_SET);
  const uint64_t size = data.size();
  // In the case at offset size - 10 with length 100, the file holds only 10 more bytes, so the
  // expected count is 10. In the case at offset size, nothing is left: the prefix still goes out
  // and 0 comes back.
  struct Case {
    std::string prefix;
    uint64_t offset;
    uint64_t length;
    uint64_t expectSent;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 0, size, size},  // the whole file after a header block
      {"", 1024 * 1024 - 1, 2, 2},                 // across a piece boundary of the copying path
      {"h", size - 1, 1, 1},                       // the last byte
      {"h", size - 10, 100, 10},                   // the file ends first: a short count
      {"only the prefix", size, 5, 0},             // nothing left at all
  };
  for (bool copying : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((copying ? "copying " : "sendfile ") + std::to_string(c.offset) + "+" +
                   std::to_string(c.length));
      auto [server, client] = tcpPair();
      SocketTransport plain(server, 5s);
      CopyingTransport wrapper(plain);
      Transport& transport = copying ? static_cast<Transport&>(wrapper) : plain;
      // The reader must run before sendFile: a 3 MiB send blocks as soon as the socket buffers
      // fill with nobody reading.
      auto reader = std::async(std::launch::async, [fd = client] { return readToEnd(fd); });
      EXPECT_EQ(transport.sendFile(c.prefix, file.fd, c.offset, c.length), c.expectSent);
      // Ends the stream so that readToEnd sees end of file and the future becomes ready.
      transport.shutdownSend();
      const std::string got = reader.get();
      ::close(client);
      // On failure, only the received size is printed, not megabytes of content.
      EXPECT_TRUE(got == c.prefix + data.substr(c.offset, c.expectSent)) << got.size();
    }
  }
  // Spans are read at their offsets; the descriptor's own position stays put.
  EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), 5);
}

TEST(TransportSendFile, AbortEndsABlockedSendAndAStalledReaderTimesOut) {
  TempDir dir;
  const auto path = (dir.path() / "sparse.bin").string();
  testing::writeFile(path, "");
  // Extending an empty file with truncate makes a sparse file whose reads return zeros, so 256 MiB
  // is available without writing it.
  ASSERT_EQ(::truncate(path.c_str(), 256LL << 20), 0);  // 256 MiB of holes: far more than the socket takes
  OpenFile file(path);
  for (bool copying : {false, true}) {
    SCOPED_TRACE(copying ? "copying" : "sendfile");
    {
      auto [server, client] = tcpPair();
      int small = 64 * 1024;
      ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      SocketTransport plain(server, 0ms);  // no stall time-out: only abort() ends the wait
      CopyingTransport wrapper(plain);
      Transport& transport = copying ? static_cast<Transport&>(wrapper) : plain;
      auto sending =
          std::async(std::launch::async, [&] { return transport.sendFile("", file.fd, 0, 256LL << 20); });
      EXPECT_EQ(sending.wait_for(300ms), std::future_status::timeout);  // blocked on the full socket
      // The blocked send is in sendfile() or sendmsg(); shutting down both directions fails it,
      // and either that error or throwIfAborted() turns into ClientDisconnected.
      transport.abort();
      ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
      EXPECT_THROW(sending.get(), ClientDisconnected);
      ::close(client);
    }
    {
      auto [server, client] = tcpPair();
      int small = 64 * 1024;
      ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      // The 300 ms becomes SO_SNDTIMEO; since the client never reads, a send eventually waits that
      // long, fails with EAGAIN, and surfaces as SendTimeout on both paths.
      SocketTransport plain(server, 300ms);
      CopyingTransport wrapper(plain);
      Transport& transport = copying ? static_cast<Transport&>(wrapper) : plain;
      EXPECT_THROW(transport.sendFile("", file.fd, 0, 256LL << 20), SendTimeout);
      ::close(client);
    }
  }
}

}  // namespace
}  // namespace ovd::http
