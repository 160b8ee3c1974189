/*
 * Exercises TLSServerContext and TLSTransport against a real OpenSSL client over a connected TCP
 * pair. The openssl command makes the credentials once per process, and one server context is
 * shared by every test. Session runs the client handshake on another thread while the server
 * handshake blocks in the TLSTransport constructor. The tests cover echo in both directions with
 * close_notify, read time-outs and abort wake-ups, handshake failures, a large gathered write, a
 * stalled reader, and rejected keys.
 */
#include "http/tls_transport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>

#include "http/errors.h"
#include "http_test_support.h"

namespace ovd::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::readFile;
using testing::runProcess;
using testing::tcpPair;
using testing::TempDir;

// A certificate and key made by the openssl command, with the certificate's
// DER form as the command writes it.
struct Credentials {
  std::string certPem;
  std::string keyPem;
  std::string certDer;
};

const Credentials& credentials() {
  // Made once on first use; the DER file written by the command is the reference that
  // certificateDer() must match.
  static const Credentials made = [] {
    TempDir dir;
    auto cert = (dir.path() / "cert.pem").string();
    auto key = (dir.path() / "key.pem").string();
    auto der = (dir.path() / "cert.der").string();
    // -nodes leaves the key unencrypted, which the context needs since its passphrase callback
    // refuses.
    auto req = runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=tls-test", "-days", "1",
                           "-keyout", key, "-out", cert});
    auto conv = runProcess({"/usr/bin/openssl", "x509", "-in", cert, "-outform", "DER", "-out", der});
    if (req.exitCode != 0 || conv.exitCode != 0) throw std::runtime_error("openssl failed");
    return Credentials{readFile(cert), readFile(key), readFile(der)};
  }();
  return made;
}

const TLSServerContext& serverContext() {
  // Static so every test shares one context; each transport holds only a reference to it, which
  // must outlive the transport.
  static const TLSServerContext context(credentials().certPem, credentials().keyPem);
  return context;
}

// The peer: OpenSSL's client over a blocking socket, on the test's threads.
class TLSClient {
 public:
  explicit TLSClient(int fd) : fd_(fd), ctx_(SSL_CTX_new(TLS_client_method())) {
    // The self-signed certificate is not verified; tests compare its DER form instead.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~TLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool handshake() { return SSL_connect(ssl_) == 1; }
  void write(const std::string& data) {
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
      throw std::runtime_error("client write");
  }
  // Reads until the server's close_notify; `clean` tells whether it came.
  std::string readToEnd(bool* clean = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A zero-return error means the server's close_notify arrived; any other end, such as a bare
      // TCP close, leaves clean false.
      if (clean) *clean = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
      return out;
    }
  }
  std::string read(size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
      int n = SSL_read(ssl_, out.data() + got, static_cast<int>(size - got));
      if (n <= 0) throw std::runtime_error("client read");
      got += static_cast<size_t>(n);
    }
    return out;
  }
  std::string peerCertificateDer() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }
  // One SSL_shutdown call sends the client's close_notify without waiting for the server's.
  void closeNotify() { SSL_shutdown(ssl_); }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
};

// A finished handshake: the server side's transports and the client.
struct Session {
  explicit Session(std::chrono::milliseconds stall = 5s) {
    auto [server, client] = tcpPair();
    peer = std::make_unique<TLSClient>(client);
    // stall becomes the socket's send-stall time-out, the per-SSL_write deadline in sendRecords.
    plain = std::make_unique<SocketTransport>(server, stall);
    // The client's SSL_connect runs on another thread because the TLSTransport constructor blocks
    // until the server side of the handshake completes.
    auto handshake = std::async(std::launch::async, [this] { return peer->handshake(); });
    tls = std::make_unique<TLSTransport>(*plain, serverContext(), 5s);
    if (!handshake.get()) throw std::runtime_error("client handshake failed");
  }
  std::unique_ptr<TLSClient> peer;
  std::unique_ptr<SocketTransport> plain;
  std::unique_ptr<TLSTransport> tls;  // declared last: destroyed before `plain`
};

std::string readSome(Transport& t, std::chrono::milliseconds timeout = 5s) {
  char buf[256];
  return std::string(buf, t.readSome(buf, sizeof buf, timeout));
}

TEST(TLSTransport, EchoesBothWaysPresentsItsCertificateAndClosesCleanly) {
  Session s;
  // The context sets only a TLS 1.2 minimum, so the default client and server settle on 1.3.
  EXPECT_EQ(s.tls->protocolVersion(), "TLSv1.3");
  EXPECT_EQ(serverContext().certificateDer(), credentials().certDer);
  EXPECT_EQ(s.peer->peerCertificateDer(), credentials().certDer);
  EXPECT_EQ(s.tls->peerAddress(), "127.0.0.1");

  s.peer->write("ping");
  EXPECT_EQ(readSome(*s.tls), "ping");
  // The empty buffer is skipped and the two small pieces are gathered into one staged record,
  // which the client reads as "pong".
  ConstBuffer pieces[] = {{"po", 2}, {"", 0}, {"ng", 2}};
  s.tls->writeAll(pieces, 3);
  s.tls->shutdownSend();
  bool clean = false;
  EXPECT_EQ(s.peer->readToEnd(&clean), "pong");
  EXPECT_TRUE(clean) << "close_notify expected";

  // Reading stays possible after our side closed; the peer's close is 0.
  s.peer->write("late");
  EXPECT_EQ(readSome(*s.tls), "late");
  s.peer->closeNotify();
  // The client's close_notify makes SSL_read report a zero return, which drive turns into 0 for
  // the read stage.
  EXPECT_EQ(readSome(*s.tls), "");
}

TEST(TLSTransport, ReadTimesOutAndAbortWakesABlockedRead) {
  Session s;
  auto start = Clock::now();
  EXPECT_THROW(readSome(*s.tls, 150ms), ReadTimeout);
  // waitReady rounds the time left up to whole milliseconds, so the time-out does not fire early;
  // 10 ms of slack covers clock granularity.
  EXPECT_GE(Clock::now() - start, 140ms);

  auto blocked = std::async(std::launch::async, [&] {
    auto begin = Clock::now();
    try {
      readSome(*s.tls, 30s);
      return std::string("returned");
    } catch (const ReadTimeout&) {
      return std::string("timed out");
    } catch (const ClientDisconnected&) {
      // A ClientDisconnected long after the abort would mean poll was not woken by it.
      return Clock::now() - begin < 5s ? std::string("woken") : std::string("late");
    }
  });
  std::this_thread::sleep_for(100ms);
  s.tls->abort();
  EXPECT_EQ(blocked.get(), "woken");
  ConstBuffer piece{"x", 1};
  // After abort() checkUsable refuses any further write.
  EXPECT_THROW(s.tls->writeAll(&piece, 1), ClientDisconnected);
}

TEST(TLSTransport, HandshakeFailsOnTimeoutAbortAndGarbage) {
  {  // A client that connects and says nothing.
    auto [server, client] = tcpPair();
    SocketTransport plain(server, 5s);
    auto start = Clock::now();
    // With no ClientHello the handshake waits in poll until the 200 ms deadline, and the handshake
    // stage reports ReadTimeout.
    EXPECT_THROW(TLSTransport(plain, serverContext(), 200ms), ReadTimeout);
    EXPECT_LT(Clock::now() - start, 3s);
    ::close(client);
  }
  {  // The same, woken by abort() from another thread.
    auto [server, client] = tcpPair();
    SocketTransport plain(server, 5s);
    auto aborter = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(100ms);
      plain.abort();
    });
    auto start = Clock::now();
    try {
      TLSTransport tls(plain, serverContext(), 30s);
      ADD_FAILURE() << "handshake succeeded";
    } catch (const ReadTimeout&) {
      // The abort must win over the 30 s time-out: after poll wakes, drive checks plain.aborted()
      // before calling SSL_accept again.
      ADD_FAILURE() << "timed out instead of being aborted";
    } catch (const ClientDisconnected&) {
    }
    EXPECT_LT(Clock::now() - start, 5s);
    aborter.get();
    ::close(client);
  }
  {  // A handshake record byte followed by something that is not TLS.
    auto [server, client] = tcpPair();
    SocketTransport plain(server, 5s);
    // Because of its first byte, the handshake fails while parsing the record rather than by
    // waiting for more data.
    std::string junk = "\x16GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(client, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    EXPECT_THROW(TLSTransport(plain, serverContext(), 5s), ClientDisconnected);
    ::close(client);
  }
}

TEST(TLSTransport, LargeGatheredWriteArrivesIntactAndAStalledReaderTimesOut) {
  {
    Session s;
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string big = testing::randomBytes(6 * 1024 * 1024 + 123, 7);
    std::string small(20000, 'z');
    // writeAll trace: head (19 bytes) is staged, and the first 16365 bytes of big fill that
    // record, which is flushed. The rest of big goes straight to sendRecords. Then "\r\n" is
    // staged and 16382 bytes of small fill the next record. The last 3618 bytes of small and the
    // 5-byte trailer go out in the final flush.
    ConstBuffer pieces[] = {{head.data(), head.size()},
                            {big.data(), big.size()},
                            {"\r\n", 2},
                            {small.data(), small.size()},
                            {"0\r\n\r\n", 5}};
    // The reader runs concurrently, or the write would stall once the socket buffers filled.
    auto reader = std::async(std::launch::async, [&] { return s.peer->readToEnd(); });
    s.tls->writeAll(pieces, std::size(pieces));
    s.tls->shutdownSend();
    std::string got = reader.get();
    ASSERT_EQ(got.size(), head.size() + big.size() + 2 + small.size() + 5);
    // Compared as a bool, so a failure does not print both multi-megabyte strings.
    EXPECT_TRUE(got == head + big + "\r\n" + small + "0\r\n\r\n");
  }
  {
    // A 300 ms send-stall time-out, and the client never reads, so once buffers fill an SSL_write
    // makes no progress within it.
    Session s(300ms);
    int small = 64 * 1024;
    ::setsockopt(s.peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string block(1 << 20, 'a');
    std::vector<ConstBuffer> pieces(64, ConstBuffer{block.data(), block.size()});
    auto start = Clock::now();
    EXPECT_THROW(s.tls->writeAll(pieces.data(), pieces.size()), SendTimeout);
    EXPECT_LT(Clock::now() - start, 10s);
    // The session is unusable now: no retry with other data.
    EXPECT_THROW(s.tls->writeAll(pieces.data(), 1), ClientDisconnected);
  }
}

TEST(TLSServerContext, RefusesMismatchedOrMissingKeys) {
  TempDir dir;
  auto otherKey = (dir.path() / "other.pem").string();
  ASSERT_EQ(runProcess({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", otherKey})
                .exitCode,
            0);
  // A valid key that does not match the certificate fails SSL_CTX_check_private_key.
  EXPECT_THROW(TLSServerContext(credentials().certPem, readFile(otherKey)), core::OvdError);
  EXPECT_THROW(TLSServerContext(credentials().certPem, ""), core::OvdError);
  EXPECT_THROW(TLSServerContext("not a certificate", credentials().keyPem), core::OvdError);
}

}  // namespace
}  // namespace ovd::http
