#include "util/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovd::util {
namespace {

// A TCP socket bound to 127.0.0.1:port (0: any), optionally listening.
struct BoundSocket {
  int fd = -1;
  int port = 0;
  explicit BoundSocket(int wanted, bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        (!listening || ::listen(fd, 1) == 0) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~BoundSocket() { ::close(fd); }
};

TEST(GetAvailablePort, BusyPortFailsWithTheUserMessage) {
  BoundSocket busy(0, true);
  ASSERT_NE(busy.port, 0);
  try {
    getAvailablePort(busy.port);
    FAIL() << "a listening port was reported free";
  } catch (const PortUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Port " + std::to_string(busy.port) + " is already in use or not available");
    EXPECT_EQ(e.port(), busy.port);
  }
  EXPECT_THROW(getAvailablePort(70000), PortUnavailableError);
}

TEST(GetAvailablePort, FreePortsAreUsable) {
  int assigned = getAvailablePort();
  EXPECT_GT(assigned, 0);
  EXPECT_EQ(getAvailablePort(assigned), assigned);  // still free after the probe closed it
  BoundSocket taken(assigned, true);
  EXPECT_EQ(taken.port, assigned);
}

TEST(NetworkEndpoint, RequiresNATTraversal) {
  struct Case {
    const char* url;
    bool required;
  };
  const Case cases[] = {
      {"http://192.168.1.5:8080/file", false},
      {"http://LocalHost:8000/", false},
      {"http://user:secret@192.168.0.9/", false},
      {"http://10.1.2.3/", false},
      {"http://100.64.0.1/", false},
      {"http://100.128.0.1/", true},
      {"http://127.0.0.1:1/", false},
      {"http://169.254.10.1/", false},
      {"http://172.16.5.4/", false},
      {"http://172.31.255.255/", false},
      {"http://172.32.0.1/", true},
      {"https://8.8.8.8/", true},
      {"https://203.0.113.7:443/x", true},
      {"https://example.com/", true},
      {"https://192.168.1.5.nip.io/", true},  // a name, not an address
      {"http://[::1]:8080/", false},
      {"http://[fc00::1]/", false},
      {"http://[FD12:3456::1]/", false},
      {"http://[fe80::1%25eth0]:80/", false},
      {"http://[febf:ffff::1]/", false},
      {"http://[fec0::1]/", true},
      {"http://[2001:db8::1]/", true},
      {"http://[::ffff:192.168.0.1]/", false},
      {"http://[::ffff:8.8.8.8]/", true},
      {"no-scheme-at-all", true},  // no host
      {"http:///path", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkEndpoint::fromURL(c.url).requiresNATTraversal(), c.required) << c.url;
  EXPECT_TRUE(NetworkEndpoint().requiresNATTraversal());
  EXPECT_EQ(NetworkEndpoint::fromURL("https://u:p@[FE80::1]:8443/a?b").host(), "fe80::1");
  EXPECT_EQ(NetworkEndpoint::fromURL("https://Share.Example.COM:8443").host(), "share.example.com");
  EXPECT_FALSE(NetworkEndpoint::fromURL("http:///path").host());
}

TEST(NetworkEndpoint, NetworkPolicy) {
  auto direct = NetworkEndpoint::fromURL("http://192.168.1.5/").networkPolicy();
  ASSERT_TRUE(direct.iceServerEntries);
  EXPECT_TRUE(direct.iceServerEntries->empty());
  EXPECT_EQ(direct.portMappingEnabled, false);

  auto traversal = NetworkEndpoint::fromURL("https://example.com/").networkPolicy();
  EXPECT_FALSE(traversal.iceServerEntries);
  EXPECT_FALSE(traversal.portMappingEnabled);
  EXPECT_FALSE(traversal.directConnectionHosts);
}

TEST(StoreHelper, OnlyTheSimulationSwitchMakesAStoreBuildHere) {
  ::setenv("OVD_SIMULATE_APPLE_STORE", "True", 1);
  StoreHelper::resetForTests();
  EXPECT_TRUE(StoreHelper::isAppleStore());
  EXPECT_TRUE(StoreHelper::isPackaged());
  ::setenv("OVD_SIMULATE_APPLE_STORE", "true", 1);
  EXPECT_TRUE(StoreHelper::isAppleStore());  // computed once
  StoreHelper::resetForTests();
  EXPECT_FALSE(StoreHelper::isAppleStore());  // only "True" counts
  ::unsetenv("OVD_SIMULATE_APPLE_STORE");
  StoreHelper::resetForTests();
  EXPECT_FALSE(StoreHelper::isPackaged());
  EXPECT_FALSE(StoreHelper::isWindowsStore());
  EXPECT_FALSE(StoreHelper::getPackageName());
}

}  // namespace
}  // namespace ovd::util
