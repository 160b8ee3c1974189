/*
 * Tests the tunnel's TLS layer against a local echo server that has its own CA. They check which
 * CA sources from the environment are trusted, that host-name verification holds, how a pinned
 * protocol version is negotiated, and that shared contexts are cached once per pin. They also open
 * asynchronous TLS streams on an event loop: direct, over an already connected socket, through a
 * SOCKS5 proxy, and against a silent peer that must hit the time-out.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <future>

#include "tunnel/dialer_test_support.h"
#include "tunnel/socket_reader.h"
#include "tunnel/tunnel_dialer.h"
#include "tunnel/tunnel_ssl_context.h"
#include "tunnel/tunnel_tls_stream.h"

namespace ovd::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
namespace asio = boost::asio;

// Kept in a namespace-scope constant so the environment is registered during static
// initialisation, before any test runs.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::TunnelTestEnvironment);

// A TLS echo server on loopback with a certificate for localhost and
// 127.0.0.1, issued by a CA of its own whose certificate is written to
// ca.pem and, hashed, into the folder cadir/.
class TLSEchoServer {
 public:
  // ca_ is built before leaf_ because the leaf is issued by it, and dir_ exists before the body
  // writes into it; both follow from the member declaration order.
  TLSEchoServer()
      : ca_(testing::makeIdentity("Ovidrop Test CA", nullptr, true)),
        leaf_(testing::makeIdentity("localhost", &ca_, false, "DNS:localhost,IP:127.0.0.1")),
        context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
        server_("127.0.0.1", 0, [this](int fd) { serve(fd); }) {
    SSL_CTX_use_certificate(context_.get(), leaf_.cert.get());
    SSL_CTX_use_PrivateKey(context_.get(), leaf_.key.get());
    caFile_ = dir_.path() / "ca.pem";
    testing::writeFile(caFile_, testing::toPEM(ca_.cert.get()));
    std::filesystem::create_directory(dir_.path() / "cadir");
    char hashed[32];
    // OpenSSL looks up certificates in a CA directory by subject-name hash plus a ".0" suffix, so
    // the CA is stored under that name. Eight hex digits plus the suffix fit easily in 32 bytes.
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca_.cert.get()));
    testing::writeFile(dir_.path() / "cadir" / hashed, testing::toPEM(ca_.cert.get()));
  }
  int port() const { return server_.port(); }
  std::string caFile() const { return caFile_.string(); }
  std::string caDir() const { return (dir_.path() / "cadir").string(); }

 private:
  // Runs for each accepted connection. A failed handshake, such as a client rejecting the
  // certificate, just ends the session; the error queue is cleared so no stale OpenSSL error stays
  // on the server thread.
  void serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    char buffer[4096];
    for (;;) {
      int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      // Echoes each chunk back; a read of zero or less, or a short write, ends the session.
      if (n <= 0 || SSL_write(ssl.get(), buffer, n) != n) break;
    }
    ERR_clear_error();
  }

  testing::TempDir dir_;
  testing::Identity ca_, leaf_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::filesystem::path caFile_;
  // Declared last so the listener starts only after the SSL context and identities exist, and is
  // destroyed first, before serve() could see them torn down.
  testing::TcpServer server_;
};

// Sends four bytes and reads exactly four back, which the echo server returns unchanged.
std::string roundTrip(TLSConnection& connection) {
  connection.writeAll("ping");
  return SocketReader(connection).read(4);
}

TEST(TunnelTLS, TrustsTheSystemStoreAndTheCABundleVariables) {
  TLSEchoServer server;
  struct Case {
    std::string name;
    std::optional<std::string> sslCertFile, requestsBundle, curlBundle;
    std::string serverName;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"no extra CA", std::nullopt, std::nullopt, std::nullopt, "localhost", false},
      {"SSL_CERT_FILE", server.caFile(), std::nullopt, std::nullopt, "localhost", true},
      {"REQUESTS_CA_BUNDLE as a CA directory", std::nullopt, server.caDir(), std::nullopt, "localhost", true},
      {"CURL_CA_BUNDLE", std::nullopt, std::nullopt, server.caFile(), "localhost", true},
      {"a missing file is skipped", "/nonexistent/ca.pem", std::nullopt, server.caFile(), "127.0.0.1", true},
      {"trusted CA, wrong name", server.caFile(), std::nullopt, std::nullopt, "other.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"SSL_CERT_FILE", c.sslCertFile},
                  {"REQUESTS_CA_BUNDLE", c.requestsBundle},
                  {"CURL_CA_BUNDLE", c.curlBundle}};
    // A new context is created after the variables are set, so each case sees only its own bundle
    // settings.
    auto context = TunnelSSLContext::create();
    TcpSocket socket = DirectTunnelDialer().dial("127.0.0.1", server.port(), 5s);
    if (c.trusted) {
      TLSConnection connection = TLSConnection::connect(std::move(socket), context, c.serverName, 5s);
      EXPECT_EQ(roundTrip(connection), "ping");
    } else {
      try {
        TLSConnection::connect(std::move(socket), context, c.serverName, 5s);
        ADD_FAILURE() << "verification must fail";
      } catch (const core::ConnectionError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("TLS handshake with " + c.serverName +
                                                      " failed: certificate verify failed"))
            << e.what();
      }
    }
  }
}

TEST(TunnelTLS, PinnedVersionsAndSharedContexts) {
  TLSEchoServer server;
  ScopedEnv env{{"SSL_CERT_FILE", server.caFile()}};
  // Without a pin the handshake reaches TLS 1.3, the highest version both ends allow; a pin forces
  // the named version.
  for (auto [pin, expected] : std::vector<std::pair<std::optional<TLSVersion>, std::string>>{
           {std::nullopt, "TLSv1.3"}, {TLSVersion::TLS1_2, "TLSv1.2"}, {TLSVersion::TLS1_3, "TLSv1.3"}}) {
    TcpSocket socket = DirectTunnelDialer().dial("127.0.0.1", server.port(), 5s);
    TLSConnection connection =
        TLSConnection::connect(std::move(socket), TunnelSSLContext::create(pin), "localhost", 5s);
    EXPECT_EQ(connection.protocolVersion(), expected);
  }

  // One context per pin for the whole process, however many threads ask at once.
  std::vector<std::future<std::shared_ptr<TunnelSSLContext::Context>>> askers;
  // Eight threads request the TLS 1.2 context at the same moment. Every one must get the same
  // pointer as a later call, while the unpinned shared context must be a different object that is
  // itself stable.
  for (int i = 0; i < 8; ++i)
    askers.push_back(
        std::async(std::launch::async, [] { return TunnelSSLContext::shared(TLSVersion::TLS1_2); }));
  auto first = TunnelSSLContext::shared(TLSVersion::TLS1_2);
  for (auto& f : askers) EXPECT_EQ(f.get(), first);
  EXPECT_NE(TunnelSSLContext::shared(), first);
  EXPECT_EQ(TunnelSSLContext::shared(), TunnelSSLContext::shared());
}

// Runs `loop` until `done` produced its result.
struct Opened {
  std::exception_ptr error;
  std::shared_ptr<TunnelTLSStream> stream;
};

// Hands start a callback that records its arguments, then runs the loop until it has no work left.
// The callback must have fired exactly once by then; restart() lets the same loop run again for
// the next call.
Opened openOn(asio::io_context& loop, const std::function<void(StreamCallback)>& start) {
  Opened result;
  bool called = false;
  start([&](std::exception_ptr error, std::shared_ptr<TunnelTLSStream> stream) {
    EXPECT_FALSE(called) << "done must run once";
    called = true;
    result = {error, stream};
  });
  loop.run();
  loop.restart();
  EXPECT_TRUE(called);
  return result;
}

// Chains a write and a read on the loop and ignores their error codes. On failure the reply stays
// four zero bytes, so the caller's comparison fails.
std::string asyncRoundTrip(asio::io_context& loop, TunnelTLSStream& tls) {
  std::string reply(4, '\0');
  asio::async_write(tls.stream, asio::buffer(std::string_view("ping")), [&](auto, auto) {
    asio::async_read(tls.stream, asio::buffer(reply), [](auto, auto) {});
  });
  loop.run();
  loop.restart();
  return reply;
}

std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(TunnelTLS, OpenStreamDirectProxiedAndOverAPreConnectedSocket) {
  TLSEchoServer server;
  ScopedEnv env{{"SSL_CERT_FILE", server.caFile()}};
  auto context = TunnelSSLContext::create();
  asio::io_context loop;

  auto direct = std::make_shared<DirectTunnelDialer>();
  Opened opened = openOn(loop, [&](StreamCallback done) {
    direct->openStream(loop, "localhost", server.port(), context, "localhost", 5s, std::move(done));
  });
  ASSERT_FALSE(opened.error) << messageOf(opened.error);
  EXPECT_EQ(asyncRoundTrip(loop, *opened.stream), "ping");

  // The socket is connected synchronously first; the TLS layer is then added over it, verifying
  // against the IP entry of the certificate.
  TcpSocket preConnected = direct->dial("127.0.0.1", server.port(), 5s);
  opened = openOn(loop, [&](StreamCallback done) {
    openStreamOver(loop, std::move(preConnected), context, "127.0.0.1", 5s, std::move(done));
  });
  ASSERT_FALSE(opened.error) << messageOf(opened.error);
  EXPECT_EQ(asyncRoundTrip(loop, *opened.stream), "ping");

  // Verification stays on for streams too.
  opened = openOn(loop, [&](StreamCallback done) {
    direct->openStream(loop, "127.0.0.1", server.port(), context, "other.test", 5s, std::move(done));
  });
  ASSERT_TRUE(opened.error);
  EXPECT_NE(messageOf(opened.error).find("certificate verify failed"), std::string::npos)
      << messageOf(opened.error);

  // A peer that accepts and never answers: the whole open is bounded.
  testing::TcpServer silent("127.0.0.1", 0, [](int fd) {
    char sink[4096];
    while (testing::recvWithin(fd, sink, sizeof sink, 3s) > 0) {
    }
  });
  auto before = std::chrono::steady_clock::now();
  opened = openOn(loop, [&](StreamCallback done) {
    direct->openStream(loop, "127.0.0.1", silent.port(), context, "localhost", 300ms, std::move(done));
  });
  // The whole open, connect and handshake together, must end well within two seconds and fail with
  // SocketTimeoutError rather than another error.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(opened.error);
  try {
    std::rethrow_exception(opened.error);
  } catch (const SocketTimeoutError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a time-out: " << e.what();
  }

  // Skipped only after every earlier check in this test has already run.
  if (!testing::programAvailable("microsocks")) GTEST_SKIP() << "microsocks is needed for the proxied stream";
  testing::TempDir dir;
  const int socksPort = testing::unusedLoopbackPort();
  testing::ChildProcess microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)},
                                   dir.path() / "microsocks.log");
  testing::waitForListener(socksPort);
  // With socks5h the proxy resolves "localhost" itself.
  auto proxied =
      std::make_shared<Socks5TunnelDialer>(ProxyEndpoint{"socks5h", "127.0.0.1", socksPort, {}, {}});
  opened = openOn(loop, [&](StreamCallback done) {
    proxied->openStream(loop, "localhost", server.port(), context, "localhost", 5s, std::move(done));
  });
  // The dialer is dropped once the open has finished, showing that the stream stays usable without
  // it.
  proxied.reset();  // the worker keeps what it needs
  ASSERT_FALSE(opened.error) << messageOf(opened.error);
  EXPECT_EQ(asyncRoundTrip(loop, *opened.stream), "ping");
}

}  // namespace
}  // namespace ovd::tunnel
