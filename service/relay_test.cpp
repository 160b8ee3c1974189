#include "service/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <future>
#include <thread>

#include "core/errors.h"
#include "http/http_test_support.h"
#include "http/request.h"
#include "http/response.h"
#include "service/api_server.h"
#include "tunnel/bore_client.h"

namespace ovd::service {
namespace {

namespace ht = ovd::http::testing;
using namespace std::chrono_literals;
const std::string DOMAIN_NAME = "relay.test";

// A throwaway CA and a certificate for the relay domain and its subdomains,
// made with the openssl command line.
struct TestPKI {
  ht::TempDir dir;
  std::string ca, cert, key;
  TestPKI() {
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ca = p("ca.pem"), cert = p("relay.pem"), key = p("relay.key");
    ht::writeFile(dir.path() / "san.cnf", "subjectAltName=DNS:" + DOMAIN_NAME + ",DNS:*." + DOMAIN_NAME + "\n");
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", p("ca.key"), "-out", ca, "-days", "2", "-subj", "/CN=Ovidrop Test CA"});
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-out", p("relay.csr"), "-subj", "/CN=" + DOMAIN_NAME});
    run({"/usr/bin/openssl", "x509", "-req", "-in", p("relay.csr"), "-CA", ca, "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", p("san.cnf")});
  }
  static void run(const std::vector<std::string>& argv) {
    ASSERT_EQ(ht::runProcess(argv).exitCode, 0) << argv[1];
  }
};

// ovd-service on 127.0.0.1, a share-like HTTP server, and an event loop for tunnel clients.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceConfig config;
    config.domain = DOMAIN_NAME;
    config.tlsListen.push_back({"127.0.0.1", 0});
    config.certificateFile = pki.cert;
    config.keyFile = pki.key;
    config.apiListen = {"127.0.0.1", 0};
    config.firstPort = 41000;
    config.lastPort = 41999;
    config.heartbeatInterval = heartbeat;
    tokens = std::make_shared<TokenStore>(TokenStore::randomKey(), std::chrono::seconds(600));
    tokens->now = [this] { return TokenStore::Clock::now() + std::chrono::seconds(clockShift.load()); };
    api = std::make_unique<APIServer>(config, tokens);
    relay = std::make_unique<Relay>(config, tokens, api->openHandoff());
    api->start();
    relay->start();
    relayPort = relay->ports().at(0);
    loopThread = std::thread([this] { loop.run(); });
  }
  void TearDown() override {
    work.reset();
    loop.stop();
    loopThread.join();
    relay->stop();
    api->stop();
  }

  // Relay names resolve to the test's relay, never through DNS; connections
  // come from `source` (any address of 127/8).
  tunnel::BoreDialFunction dial(std::string source = "127.0.0.1") {
    uint16_t port = relayPort;
    return [port, source](const std::string& host, int, std::chrono::seconds) {
      if (host != "0." + DOMAIN_NAME) throw core::ConnectionError("unexpected host " + host);
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      socket.open(boost::asio::ip::tcp::v4());
      socket.bind({boost::asio::ip::make_address(source), 0});
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      return static_cast<int>(socket.release());
    };
  }
  std::shared_ptr<boost::asio::ssl::context> trustingTestCA() {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    ctx->load_verify_file(pki.ca);
    return ctx;
  }
  std::shared_ptr<tunnel::BoreClient> client(int localPort, std::optional<std::string> token,
                                             std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                                             int requestedPort = 0,
                                             std::optional<std::chrono::milliseconds> idle = std::nullopt,
                                             std::string source = "127.0.0.1") {
    tunnel::BoreClientOptions o;
    o.localPort = localPort;
    o.remoteHost = DOMAIN_NAME;
    o.secret = std::move(token);
    o.dial = dial(std::move(source));
    o.tls = tls ? tls : trustingTestCA();
    o.requestedPort = requestedPort;
    o.networkTimeout = 10s;
    o.controlIdleTimeout = idle;
    return std::make_shared<tunnel::BoreClient>(o);
  }
  bool connect(tunnel::BoreClient& c) {
    std::promise<bool> done;
    c.connect(loop, [&](bool ok) { done.set_value(ok); });
    return done.get_future().get();
  }
  void shutdown(tunnel::BoreClient& c) {
    std::promise<void> done;
    c.shutdown(loop, [&] { done.set_value(); });
    done.get_future().get();
  }
  // curl through the public front, as a recipient would fetch it.
  ht::ProcessResult fetch(int port, const std::string& path) {
    std::string name = std::to_string(port) + "." + DOMAIN_NAME;
    return ht::curl({"--cacert", pki.ca, "--resolve", name + ":" + std::to_string(relayPort) + ":127.0.0.1",
                     "https://" + name + ":" + std::to_string(relayPort) + path});
  }

  void waitForTunnels(size_t count) {
    for (int i = 0; i < 250 && relay->tunnelCount() != count; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(relay->tunnelCount(), count);
  }

  std::chrono::seconds heartbeat{20};
  std::atomic<int64_t> clockShift{0};  // seconds added to the token store's clock
  TestPKI pki;
  std::shared_ptr<TokenStore> tokens;
  std::unique_ptr<APIServer> api;
  std::unique_ptr<Relay> relay;
  uint16_t relayPort = 0;
  boost::asio::io_context loop;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{loop.get_executor()};
  std::thread loopThread;
};

TEST_F(RelayTest, PublicConnectionsReachTheShareServerThroughTheTunnel) {
  const std::string payload = ht::randomBytes(3 * 1024 * 1024 + 7);
  ht::RunningServer share([&](http::Request& request, http::Response& response) {
    response.sendBytes(request.path() == "/file" ? payload : "page", "application/octet-stream");
  });
  auto tunnelClient = client(share.port(), tokens->issue());
  ASSERT_TRUE(connect(*tunnelClient));
  int port = *tunnelClient->remotePort();
  EXPECT_EQ(tunnelClient->getTunnelURL(), "https://" + std::to_string(port) + ".relay.test/");
  tunnelClient->listen(loop, [] {});
  for (int i = 0; i < 3; ++i) {  // one relay data connection per public connection
    auto got = fetch(port, "/file");
    ASSERT_EQ(got.exitCode, 0);
    EXPECT_TRUE(got.out == payload) << got.out.size();
  }
  EXPECT_EQ(fetch(port, "/").out, "page");
  // A port without a tunnel answers 502.
  EXPECT_EQ(fetch(port + 1 > 41999 ? 41000 : port + 1, "/").out, "Tunnel not found\n");
  shutdown(*tunnelClient);
}

TEST_F(RelayTest, OnlyTokensItIssuedAndVerifiedRelaysAreAccepted) {
  // Not a token, another key's token, and one of ours with a changed expiry.
  const std::string ours = tokens->issue();
  std::string longer = ours;
  longer[longer.find('.') - 1] = longer[longer.find('.') - 1] == '9' ? '8' : '9';
  for (const std::string& bad :
       {std::string("not-a-token"), TokenStore(TokenStore::randomKey(), std::chrono::seconds(600)).issue(), longer}) {
    auto forged = client(1, bad);
    EXPECT_FALSE(connect(*forged)) << bad;
    EXPECT_EQ(core::describeError(forged->lastConnectError()), "Server error: Invalid token") << bad;
  }

  // The system's trust store does not know the test CA: the handshake fails.
  auto untrusting = client(1, tokens->issue(), std::make_shared<boost::asio::ssl::context>(
                                                   boost::asio::ssl::context::tls_client));
  EXPECT_FALSE(connect(*untrusting));
  EXPECT_NE(core::describeError(untrusting->lastConnectError()).find("TLS handshake failed"), std::string::npos);
  EXPECT_EQ(relay->tunnelCount(), 0u);
}

TEST_F(RelayTest, AReconnectingTunnelGetsItsPortBack) {
  auto first = client(1, tokens->issue());
  ASSERT_TRUE(connect(*first));
  int port = *first->remotePort();
  // While the first holds it, a second tunnel asking for the port gets another.
  auto second = client(1, tokens->issue(), nullptr, port);
  ASSERT_TRUE(connect(*second));
  EXPECT_NE(*second->remotePort(), port);
  shutdown(*first);
  waitForTunnels(1);
  // Someone else, from another address, cannot take the dropped tunnel's
  // port, though a port of the relay's choice is still theirs.
  auto other = client(1, tokens->issue(), nullptr, port, std::nullopt, "127.0.0.2");
  EXPECT_FALSE(connect(*other));
  EXPECT_EQ(core::describeError(other->lastConnectError()), "Server error: Port reserved for another tunnel");
  auto elsewhere = client(1, tokens->issue(), nullptr, 0, std::nullopt, "127.0.0.2");
  ASSERT_TRUE(connect(*elsewhere));
  EXPECT_NE(*elsewhere->remotePort(), port);
  // A reconnect asks for the port it had (with a fresh token) and gets it.
  auto again = client(1, tokens->issue(), nullptr, port);
  ASSERT_TRUE(connect(*again));
  EXPECT_EQ(*again->remotePort(), port);
  shutdown(*second);
  shutdown(*again);
  shutdown(*elsewhere);
}

TEST_F(RelayTest, ATokenOpensOneTunnelWhoseDataConnectionsOutliveIt) {
  ht::RunningServer share([](http::Request&, http::Response& response) { response.sendBytes("shared"); });
  const std::string token = tokens->issue();
  auto first = client(share.port(), token);
  ASSERT_TRUE(connect(*first));
  int port = *first->remotePort();
  first->listen(loop, [] {});
  // The same token opens no second tunnel, whatever port it asks for.
  for (int asked : {0, port}) {
    auto again = client(1, token, nullptr, asked);
    EXPECT_FALSE(connect(*again)) << asked;
    EXPECT_EQ(core::describeError(again->lastConnectError()), "Server error: Token already used") << asked;
  }
  // Past the token's life the tunnel still serves: its data connections
  // authenticate with the token of a live tunnel.
  clockShift = 601;
  EXPECT_EQ(fetch(port, "/").out, "shared");
  // But the expired token opens nothing any more, not even its own port.
  shutdown(*first);
  waitForTunnels(0);
  auto late = client(1, token, nullptr, port);
  EXPECT_FALSE(connect(*late));
  EXPECT_EQ(core::describeError(late->lastConnectError()), "Server error: Invalid token");
}

TEST_F(RelayTest, AUsedTokenReopensOnlyItsOwnPort) {
  const std::string token = tokens->issue();
  auto first = client(1, token);
  ASSERT_TRUE(connect(*first));
  int port = *first->remotePort();
  shutdown(*first);
  waitForTunnels(0);
  // A client whose token refresh failed reconnects with the token it has.
  auto other = client(1, token, nullptr, port == 41000 ? 41001 : 41000);
  EXPECT_FALSE(connect(*other));
  auto same = client(1, token, nullptr, port);
  ASSERT_TRUE(connect(*same));
  EXPECT_EQ(*same->remotePort(), port);
  shutdown(*same);
}

TEST_F(RelayTest, AStalePreOpenedConnectionIsReplacedByAFreshDial) {
  // A peer that accepts and hangs up at once: what a pre-connection that
  // went stale looks like.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closer(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::thread hangUp([&] {
    auto socket = closer.accept();
    socket.close();
  });
  int fd = tunnel::BoreClient::directDial("127.0.0.1", closer.local_endpoint().port(), 5s);
  hangUp.join();
  auto tunnelClient = client(1, tokens->issue());
  tunnelClient->injectPreTcpSocket(fd);
  EXPECT_TRUE(connect(*tunnelClient));
  shutdown(*tunnelClient);
}

TEST_F(RelayTest, APublicConnectionWaitsForTheShareServerToListen) {
  int port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return static_cast<int>(probe.local_endpoint().port());
  }();
  auto tunnelClient = client(port, tokens->issue());
  ASSERT_TRUE(connect(*tunnelClient));
  tunnelClient->listen(loop, [] {});
  auto download = std::async(std::launch::async, [&] { return fetch(*tunnelClient->remotePort(), "/late"); });
  std::this_thread::sleep_for(1s);  // the relay's connection arrives before the server listens
  http::ServerOptions options;
  options.port = static_cast<uint16_t>(port);
  ht::RunningServer share(options, [](http::Request&, http::Response& response) { response.sendBytes("late but served"); });
  auto got = download.get();
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.out, "late but served");
  shutdown(*tunnelClient);
}

// A relay that sends no heartbeats within the test's time.
class QuietRelayTest : public RelayTest {
 protected:
  QuietRelayTest() { heartbeat = std::chrono::seconds(3600); }
};

TEST_F(QuietRelayTest, ASilentControlConnectionIsStaleUnlessTheLimitIsOff) {
  auto strict = client(1, tokens->issue(), nullptr, 0, 500ms);
  auto patient = client(1, tokens->issue(), nullptr, 0, 0ms);
  ASSERT_TRUE(connect(*strict));
  ASSERT_TRUE(connect(*patient));
  // The promises are shared with the callbacks: a listener may end after
  // this function has returned.
  auto strictDone = std::make_shared<std::promise<void>>();
  auto patientDone = std::make_shared<std::promise<void>>();
  auto strictEnded = strictDone->get_future();
  auto patientEnded = patientDone->get_future();
  strict->listen(loop, [strictDone] { strictDone->set_value(); });
  patient->listen(loop, [patientDone] { patientDone->set_value(); });
  EXPECT_EQ(strictEnded.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(patientEnded.wait_for(1500ms), std::future_status::timeout);
  shutdown(*strict);
  shutdown(*patient);
  EXPECT_EQ(patientEnded.wait_for(10s), std::future_status::ready);  // the shutdown ends it
}

}  // namespace
}  // namespace ovd::service
