#include <gtest/gtest.h>

#include <random>

#include "core/errors.h"
#include "tunnel/lan_tunnel_client.h"
#include "tunnel/tunnel_runner.h"
#include "tunnel/tunnel_test_support.h"

namespace ovd::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::NamespaceNetwork;
using testing::NamespaceThread;
using testing::ScopedEnv;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::TunnelTestEnvironment);

// ---- OVD_LAN_HOST, checked before any socket is opened ----

TEST(LANHost, ConfiguredAddressIsValidated) {
  struct Case {
    std::string value;
    std::string expected;  // the address returned, or the error message
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "OVD_LAN_HOST must identify a non-loopback local IPv4 address, got '127.0.0.1'", false},
      {"127.8.9.10", "OVD_LAN_HOST must identify a non-loopback local IPv4 address, got '127.8.9.10'", false},
      {"0.0.0.0", "OVD_LAN_HOST must identify a non-loopback local IPv4 address, got '0.0.0.0'", false},
      {"224.0.0.1", "OVD_LAN_HOST must identify a non-loopback local IPv4 address, got '224.0.0.1'", false},
      {"::1", "OVD_LAN_HOST currently supports IPv4 addresses only, got '::1'", false},
      {"fe80::1%eth0", "OVD_LAN_HOST currently supports IPv4 addresses only, got 'fe80::1%eth0'", false},
      {"my-laptop", "OVD_LAN_HOST must be an IPv4 address, got 'my-laptop'", false},
      {"192.168.1.300", "OVD_LAN_HOST must be an IPv4 address, got '192.168.1.300'", false},
      // Accepted without looking at the interfaces: binding fails later if it is not local.
      {" 192.168.1.20 ", "192.168.1.20", true},
      {"169.254.10.20", "169.254.10.20", true},
      {"203.0.113.7", "203.0.113.7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("OVD_LAN_HOST='" + c.value + "'");
    ScopedEnv env{{"OVD_LAN_HOST", c.value}};
    try {
      std::string host = LANTunnelClient::resolveLANHost();
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(host, c.expected);
    } catch (const LANTunnelConfigurationError& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

// ---- inside network namespaces ----

class LANNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::networkNamespacesAvailable()) GTEST_SKIP() << "needs root and 'ip netns'";
    network_ = std::make_unique<NamespaceNetwork>();
    a_ = std::make_unique<NamespaceThread>(network_->a);
    b_ = std::make_unique<NamespaceThread>(network_->b);
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    network_.reset();
  }

  std::string lanLink(int port) const {
    return "http://" + std::string(NamespaceNetwork::ADDRESS_A) + ":" + std::to_string(port) + "/";
  }

  std::unique_ptr<NamespaceNetwork> network_;
  std::unique_ptr<NamespaceThread> a_;  // the sender's machine
  std::unique_ptr<NamespaceThread> b_;  // a recipient on the same LAN
};

TEST_F(LANNamespaceTest, PublishesTheOnlyAddressAndRelaysBytesExactly) {
  ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "lan"}};
  auto server = a_->run([] { return std::make_unique<testing::TcpServer>("127.0.0.1", 0, testing::echo); });
  TunnelRunner runner;
  // No default route and one address: the interface enumeration picks it.
  TunnelAddress address = a_->run([&] { return runner.start(server->port(), "abcdefgh"); });
  EXPECT_EQ(address.link, lanLink(server->port())) << "the LAN listener uses the share server's port";
  EXPECT_EQ(runner.resolvedType(), "lan");

  config::NetworkPolicy policy = runner.networkPolicy();
  ASSERT_TRUE(policy.iceServerEntries && policy.portMappingEnabled && policy.directConnectionHosts);
  EXPECT_TRUE(policy.iceServerEntries->empty());
  EXPECT_FALSE(*policy.portMappingEnabled);
  EXPECT_EQ(*policy.directConnectionHosts, std::vector<std::string>{NamespaceNetwork::ADDRESS_A});

  // 6 MiB of random bytes through the relay and back, written and read at
  // the same time so that back-pressure, not buffering, paces the transfer.
  std::string payload(6 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (auto& ch : payload) ch = static_cast<char>(random());
  std::string echoed = b_->run([&] {
    int fd = testing::connectTo(NamespaceNetwork::ADDRESS_A, server->port());
    std::thread writer([&] { testing::sendAll(fd, payload.data(), payload.size()); });
    std::string back;
    try {
      back = testing::recvExactly(fd, payload.size());
    } catch (...) {
      ::shutdown(fd, SHUT_RDWR);
      writer.join();
      ::close(fd);
      throw;
    }
    writer.join();
    ::close(fd);
    return back;
  });
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload) << "the relay changed the bytes";

  // A connection still open when the tunnel stops is ended in order, at once.
  int idle = b_->run([&] { return testing::connectTo(NamespaceNetwork::ADDRESS_A, server->port()); });
  testing::sendAll(idle, "hi", 2);
  EXPECT_EQ(testing::recvExactly(idle, 2), "hi");
  auto stopping = std::chrono::steady_clock::now();
  a_->run([&] { runner.stop(); });
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  char byte;
  EXPECT_EQ(testing::recvWithin(idle, &byte, 1, 2s), 0);
  ::close(idle);
  runner.stop();
  // The listener is closed with the tunnel.
  EXPECT_THROW(b_->run([&] { return testing::connectTo(NamespaceNetwork::ADDRESS_A, server->port()); }),
               std::runtime_error);
}

TEST_F(LANNamespaceTest, RefusingShareServerClosesTheClientCleanlyAndALateOneIsServed) {
  ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "lan"}};
  const int port = a_->run([] { return testing::unusedLoopbackPort(); });
  TunnelRunner runner;
  TunnelAddress address = a_->run([&] { return runner.start(port, "abcdefgh"); });
  EXPECT_EQ(address.link, lanLink(port));

  // Nothing listens behind the relay: after its 5 seconds of retries the
  // relay ends the connection with an orderly end of stream, not a reset.
  auto started = std::chrono::steady_clock::now();
  long result = b_->run([&] {
    int fd = testing::connectTo(NamespaceNetwork::ADDRESS_A, port);
    char byte;
    long n = testing::recvWithin(fd, &byte, 1, 10s);
    ::close(fd);
    return n;
  });
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, 0) << "expected end of stream, got " << result;
  EXPECT_GE(waited, LANTunnelClient::BACKEND_CONNECT_TIMEOUT - 200ms);
  EXPECT_LT(waited, LANTunnelClient::BACKEND_CONNECT_TIMEOUT + 3s);

  // The listener survived that connection. A browser that arrives before the
  // share server listens is served once the server comes up.
  int fd = b_->run([&] { return testing::connectTo(NamespaceNetwork::ADDRESS_A, port); });
  testing::sendAll(fd, "early", 5);
  std::this_thread::sleep_for(300ms);
  auto server =
      a_->run([&] { return std::make_unique<testing::TcpServer>("127.0.0.1", port, testing::echo); });
  EXPECT_EQ(testing::recvExactly(fd, 5), "early");
  ::close(fd);

  a_->run([&] { runner.stop(); });
}

TEST_F(LANNamespaceTest, ConfiguredAddressThatIsNotLocalFailsTheStart) {
  ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "lan"}, {"OVD_LAN_HOST", "192.168.1.20"}};
  TunnelRunner runner;
  try {
    a_->run([&] { return runner.start(8001, "abcdefgh"); });
    FAIL() << "binding an address of no interface must fail";
  } catch (const core::TunnelUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to connect to tunnel server (192.168.1.20): error while attempting to bind on address "
              "192.168.1.20:8001: " +
                  std::string(std::strerror(EADDRNOTAVAIL)));
  }
}

TEST_F(LANNamespaceTest, AddressChoiceWithoutDefaultRoute) {
  // One address: used without asking (the namespace has no default route).
  EXPECT_EQ(a_->run([] { return LANTunnelClient::resolveLANHost(); }), NamespaceNetwork::ADDRESS_A);

  // Several: never guessed.
  testing::mustRun({"ip", "-n", network_->a, "addr", "add", "10.213.9.1/24", "dev", network_->vethA});
  try {
    a_->run([] { return LANTunnelClient::resolveLANHost(); });
    FAIL() << "two addresses must not be guessed between";
  } catch (const LANTunnelConfigurationError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "Found several LAN IPv4 addresses (10.213.7.1, 10.213.9.1) and none is on the default route; set "
        "OVD_LAN_HOST=<one of them>");
  }

  // None at all.
  NamespaceThread bare(network_->bare);
  try {
    bare.run([] { return LANTunnelClient::resolveLANHost(); });
    FAIL() << "loopback alone is no LAN";
  } catch (const LANTunnelConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot determine a LAN IPv4 address automatically; set OVD_LAN_HOST=<local-ip>");
  }

  // With a default route, its address wins over the enumeration.
  testing::mustRun({"ip", "-n", network_->a, "route", "add", "default", "via", NamespaceNetwork::ADDRESS_B});
  EXPECT_EQ(a_->run([] { return LANTunnelClient::resolveLANHost(); }), NamespaceNetwork::ADDRESS_A);
}

}  // namespace
}  // namespace ovd::tunnel
