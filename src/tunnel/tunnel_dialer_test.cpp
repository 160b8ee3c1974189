/*
 * Tests of the dialers against in-process scripted proxies, real microsocks and tinyproxy
 * processes, and the rules for choosing a dialer. The scripted proxies run on testing::TcpServer
 * threads and record what they are sent under a mutex; each test reads those records only after
 * dial() has returned, so the proxy has already handled the request by then. The exact reader is
 * tested first on a local socket pair, since every proxy handshake relies on it leaving the
 * relay's first bytes unread. The tests that read proxy variables set them with ScopedEnv, so each
 * case sees only its own value.
 */
#include "tunnel/tunnel_dialer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "tunnel/dialer_test_support.h"
#include "tunnel/socket_reader.h"

namespace ovd::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Binding the result to a namespace-scope constant makes the registration run during static
// initialization, before any test starts; gtest takes ownership of the environment object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::TunnelTestEnvironment);

// Expects `f` to throw E with exactly `message`.
template <class E, class F>
void expectError(F f, const std::string& message) {
  // E is caught before std::exception, so the wrong-kind branch only sees exceptions outside E's
  // hierarchy; exceptions not derived from std::exception propagate and fail the test.
  try {
    f();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error kind: " << e.what() << " (expected: " << message << ")";
  }
}

// An AF_UNIX stream pair stands in for a TCP connection, so the reader can be driven byte by byte
// without a listener; SOCK_CLOEXEC keeps these descriptors out of processes started by exec.
std::pair<TcpSocket, TcpSocket> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {TcpSocket(fds[0]), TcpSocket(fds[1])};
}

// ---- the exact reader ----

TEST(SocketReader, ReadsExactlyAndLeavesTheRestInTheSocket) {
  auto [ours, peer] = socketPair();
  // The 20 ms pause splits the data over two sends, so read(4) has to join "ab" and "cd" from
  // separate receives.
  std::thread writer([&peer] {
    peer.writeAll("ab");
    std::this_thread::sleep_for(20ms);
    peer.writeAll("cdHTTP/1.1 200 OK\r\nX: y\r\n\r\nBODY");
    // Shutting down the peer's writing side ends the stream, so the last read(1) sees end of
    // stream instead of blocking.
    peer.shutdownRead();
    ::shutdown(peer.fd(), SHUT_WR);
  });
  SocketReader reader(ours);
  EXPECT_EQ(reader.read(4), "abcd");  // across two sends
  // The returned head excludes the blank line that ends it, and the reader must stop right after
  // that "\r\n\r\n", leaving "BODY" in the socket.
  EXPECT_EQ(reader.readHTTPHead(), "HTTP/1.1 200 OK\r\nX: y");
  EXPECT_EQ(reader.read(4), "BODY") << "nothing behind the head was consumed";
  expectError<core::ConnectionError>([&] { reader.read(1); }, "Peer closed the connection unexpectedly");
  writer.join();
}

TEST(SocketReader, HeadLimitAndEarlyEnd) {
  {
    auto [ours, peer] = socketPair();
    std::thread writer([&peer] {
      // The reader stops reading once the limit is hit, so this write may block or fail; an
      // exception escaping a std::thread would call std::terminate, hence the catch.
      try {
        peer.writeAll(std::string(SocketReader::MAX_HTTP_HEAD_SIZE + 10, 'h'));
      } catch (const std::exception&) {
      }
    });
    SocketReader reader(ours);
    expectError<core::ConnectionError>([&] { reader.readHTTPHead(); }, "HTTP response head is too large");
    // Exactly the limit was read, not a byte more.
    EXPECT_EQ(reader.read(10), std::string(10, 'h'));
    writer.join();
  }
  {
    auto [ours, peer] = socketPair();
    // The partial head is small enough to sit in the socket buffer, so it is written and the peer
    // closed before reading starts; the reader then reaches end of stream before any blank line.
    peer.writeAll("HTTP/1.1 200 OK\r\n");
    peer.close();
    SocketReader reader(ours);
    expectError<core::ConnectionError>([&] { reader.readHTTPHead(); },
                                       "Peer closed the connection unexpectedly");
  }
}

// ---- SOCKS5 against a scripted proxy ----

// A SOCKS5 proxy that records what it is asked and answers as scripted,
// then sends "RELAY" at once, as a relay that speaks first would.
struct ScriptedSocks5 {
  char method = 0x00;  // the method it selects
  std::string reply;   // everything after the 4-byte reply header's first 3 bytes
  unsigned char replyCode = 0;
  std::mutex mutex;  // guards the fields below
  std::string greeting, auth, request;

  // Reads the greeting as version and method count followed by that many method bytes, so the
  // greeting is recorded exactly as the client sent it.
  void serve(int fd) {
    std::string hello = testing::recvExactly(fd, 2);
    hello += testing::recvExactly(fd, static_cast<unsigned char>(hello[1]));
    remember(greeting, hello);
    std::string choice{'\x05', method};
    testing::sendAll(fd, choice.data(), choice.size());
    // RFC 1929 sub-negotiation: 2 bytes (version, username length), then the username plus the
    // one-byte password length, then the password; for "user"/"pässword" that is 2, then 4+1, then
    // 9 bytes.
    if (method == 0x02) {
      std::string a = testing::recvExactly(fd, 2);
      a += testing::recvExactly(fd, static_cast<unsigned char>(a[1]) + 1);
      a += testing::recvExactly(fd, static_cast<unsigned char>(a.back()));
      remember(auth, a);
      testing::sendAll(fd, "\x01\x00", 2);
    } else if (method != 0x00) {
      return;
    }
    // The request is read as 5 bytes (up to and including the name length), then name plus 2 port
    // bytes; this assumes address type 3, which holds because the dialer always sends names.
    std::string r = testing::recvExactly(fd, 5);
    r += testing::recvExactly(fd, static_cast<unsigned char>(r[4]) + 2);
    remember(request, r);
    std::string answer =
        std::string("\x05", 1) + static_cast<char>(replyCode) + std::string("\x00", 1) + reply + "RELAY";
    // "RELAY" goes in the same send as the reply, so the dialer must read exactly the reply and no
    // more for "RELAY" to remain readable afterwards.
    testing::sendAll(fd, answer.data(), answer.size());
    char sink[16];
    // Keeps the connection open for up to 2 s, so the client can read "RELAY" before the server
    // side ends.
    testing::recvWithin(fd, sink, sizeof sink, 2s);
  }
  void remember(std::string& field, const std::string& value) {
    std::lock_guard lock(mutex);
    field = value;
  }
};

ProxyEndpoint socksAt(int port, std::optional<std::string> user = {},
                      std::optional<std::string> password = {}) {
  return ProxyEndpoint{"socks5h", "127.0.0.1", port, std::move(user), std::move(password)};
}

TEST(Socks5Dialer, ReplyAddressTypesConsumeExactlyTheBoundAddress) {
  struct Case {
    std::string name;
    std::string reply;  // address type and bound address and port
  };
  // Reply lengths after the address type: IPv4 is 4 address bytes plus 2 port bytes; IPv6 is 16
  // plus 2; a name is 1 length byte (9) plus "relay.one" plus 2, making 13 with the type byte.
  const std::vector<Case> cases = {
      {"IPv4 (01): 6 more bytes", std::string("\x01\x7f\x00\x00\x01\x01\xbb", 7)},
      {"IPv6 (04): 18 more bytes",
       std::string("\x04", 1) + std::string(16, '\x00') + std::string("\x01\xbb", 2)},
      {"name (03): length + n + 2", std::string("\x03\x09relay.one\x01\xbb", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocks5 proxy;
    proxy.reply = c.reply;
    testing::TcpServer server("127.0.0.1", 0, [&proxy](int fd) { proxy.serve(fd); });
    Socks5TunnelDialer dialer(socksAt(server.port()));
    TcpSocket socket = dialer.dial("relay.test", 443, 5s);
    // The relay's first bytes are the next thing in the socket.
    EXPECT_EQ(SocketReader(socket).read(5), "RELAY");
    std::lock_guard lock(proxy.mutex);
    // With no username only method 0 is offered: version 5, one method, method 0.
    EXPECT_EQ(proxy.greeting, std::string("\x05\x01\x00", 3));
    // 17 bytes: 4 header bytes, the length 0x0a = 10 of "relay.test", the 10 name bytes, and port
    // 443 as 0x01 0xbb.
    EXPECT_EQ(proxy.request, std::string("\x05\x01\x00\x03\x0arelay.test\x01\xbb", 17));
  }
}

TEST(Socks5Dialer, RequestEncodingAndCredentials) {
  ScriptedSocks5 proxy;
  proxy.method = 0x02;
  proxy.reply = std::string("\x01\x00\x00\x00\x00\x00\x00", 7);
  testing::TcpServer server("127.0.0.1", 0, [&proxy](int fd) { proxy.serve(fd); });
  Socks5TunnelDialer dialer(socksAt(server.port(), "user", "pässword"));
  TcpSocket socket = dialer.dial("bücher.example", 8443, 5s);
  EXPECT_EQ(SocketReader(socket).read(5), "RELAY");
  std::lock_guard lock(proxy.mutex);
  // With a username both methods 0 and 2 are offered, so the count byte is 2.
  EXPECT_EQ(proxy.greeting, std::string("\x05\x02\x00\x02", 4));
  // The password length byte counts UTF-8 bytes, not characters: "pässword" is 8 characters but 9
  // bytes; 1+1+4+1+9 = 16.
  EXPECT_EQ(proxy.auth, std::string("\x01\x04user\x09p\xc3\xa4ssword", 16));
  // IDNA for the name, the port big-endian; the proxy resolves the name.
  EXPECT_EQ(proxy.request, std::string("\x05\x01\x00\x03\x15xn--bcher-kva.example\x20\xfb", 28));
}

TEST(Socks5Dialer, RefusalsAndMalformedReplies) {
  struct Case {
    std::string name;
    char method;
    unsigned char replyCode;
    std::string reply;
    std::optional<std::string> user;
    std::string host;
    std::string message;
    bool valueError = false;
  };
  // 256 bytes is one more than a one-byte length field can carry, so the name must be refused with
  // std::invalid_argument rather than sent.
  const std::string longName(256, 'a');
  const std::vector<Case> cases = {
      {"method 02 without a username", 0x02, 0, "", std::nullopt, "relay.test",
       "SOCKS5 proxy accepted none of the offered authentication methods [0]"},
      {"no acceptable method", '\xff', 0, "", "user", "relay.test",
       "SOCKS5 proxy accepted none of the offered authentication methods [0, 2]"},
      {"connection refused by the proxy", 0x00, 5, std::string("\x01\0\0\0\0\0\0", 7), std::nullopt,
       "relay.test", "SOCKS5 CONNECT to relay.test:443 failed with reply code 5"},
      {"unknown address type", 0x00, 0, std::string("\x07\0\0", 3), std::nullopt, "relay.test",
       "SOCKS5 proxy returned unknown address type 7"},
      {"destination too long", 0x00, 0, "", std::nullopt, longName, "SOCKS5 destination hostname is too long",
       true},
      {"username too long", 0x02, 0, "", std::string(256, 'u'), "relay.test",
       "SOCKS5 username and password must each be at most 255 bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocks5 proxy;
    proxy.method = c.method;
    proxy.replyCode = c.replyCode;
    proxy.reply = c.reply;
    testing::TcpServer server("127.0.0.1", 0, [&proxy](int fd) { proxy.serve(fd); });
    // A password "pw" is supplied only together with a username, so the method-02 case without a
    // username offers method 0 alone and the error lists [0].
    Socks5TunnelDialer dialer(
        socksAt(server.port(), c.user, c.user ? std::optional<std::string>("pw") : std::nullopt));
    if (c.valueError) {
      expectError<std::invalid_argument>([&] { dialer.dial(c.host, 443, 5s); }, c.message);
    } else {
      expectError<core::ConnectionError>([&] { dialer.dial(c.host, 443, 5s); }, c.message);
    }
    std::lock_guard lock(proxy.mutex);
    if (c.name == "username too long") {
      EXPECT_TRUE(proxy.auth.empty()) << "nothing is sent when the credentials cannot be";
    }
  }
}

// ---- HTTP CONNECT against a scripted proxy ----

struct ScriptedHTTPProxy {
  std::string answer;  // sent after the request head
  std::mutex mutex;    // guards request
  std::string request;

  // Reads one byte at a time up to the blank line, so the scripted proxy never consumes bytes the
  // client might send after the head.
  void serve(int fd) {
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
      head += testing::recvExactly(fd, 1);
    {
      std::lock_guard lock(mutex);
      request = head;
    }
    testing::sendAll(fd, answer.data(), answer.size());
    char sink[16];
    testing::recvWithin(fd, sink, sizeof sink, 2s);
  }
};

TEST(HTTPConnectDialer, RequestFormAndBytesAfterTheHead) {
  ScriptedHTTPProxy proxy;
  proxy.answer = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nRELAY";
  testing::TcpServer server("127.0.0.1", 0, [&proxy](int fd) { proxy.serve(fd); });
  HTTPConnectTunnelDialer dialer(ProxyEndpoint{"http", "127.0.0.1", server.port(), "user", "pässword"});
  // An IPv6 literal must be bracketed in both the request target and the Host header, as
  // "[::1]:443".
  TcpSocket socket = dialer.dial("::1", 443, 5s);
  EXPECT_EQ(SocketReader(socket).read(5), "RELAY");
  std::lock_guard lock(proxy.mutex);
  // Base64 of the UTF-8 text "user:pässword".
  EXPECT_EQ(proxy.request,
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic "
            "dXNlcjpww6Rzc3dvcmQ=\r\n\r\n");
}

TEST(HTTPConnectDialer, RefusalsQuoteTheStatusLine) {
  struct Case {
    std::string answer;
    std::string message;
  };
  // Besides a 407, a status line with no code and a four-digit code ("2000") must count as
  // refusals, and 70000 bytes with no blank line must hit the head limit.
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "HTTP proxy refused CONNECT relay.test:443: HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/1.1\r\n\r\n", "HTTP proxy refused CONNECT relay.test:443: HTTP/1.1"},
      {"HTTP/1.0 2000 OK\r\n\r\n", "HTTP proxy refused CONNECT relay.test:443: HTTP/1.0 2000 OK"},
      {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'), "HTTP response head is too large"},
      {"HTTP/1.1 200 OK\r\n", "Peer closed the connection unexpectedly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedHTTPProxy proxy;
    proxy.answer = c.answer;
    testing::TcpServer server("127.0.0.1", 0, [&proxy](int fd) { proxy.serve(fd); });
    HTTPConnectTunnelDialer dialer(ProxyEndpoint{"http", "127.0.0.1", server.port(), {}, {}});
    // ScriptedHTTPProxy keeps its connection open for up to 2 s after answering, so this case uses
    // its own handler that returns right after sending the partial head.
    if (c.message.starts_with("Peer closed")) {
      // The proxy ends its side right after the partial head.
      testing::TcpServer closing("127.0.0.1", 0, [&c](int fd) {
        std::string head;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
          head += testing::recvExactly(fd, 1);
        testing::sendAll(fd, c.answer.data(), c.answer.size());
      });
      HTTPConnectTunnelDialer closingDialer(ProxyEndpoint{"http", "127.0.0.1", closing.port(), {}, {}});
      expectError<core::ConnectionError>([&] { closingDialer.dial("relay.test", 443, 5s); }, c.message);
      continue;
    }
    expectError<core::ConnectionError>([&] { dialer.dial("relay.test", 443, 5s); }, c.message);
  }
  // A host that would write headers of its own is refused before sending.
  HTTPConnectTunnelDialer dialer(ProxyEndpoint{"http", "127.0.0.1", testing::unusedLoopbackPort(), {}, {}});
  // Nothing listens on this port, so only a refusal raised before connecting can produce
  // std::invalid_argument; reaching the connect would give core::ConnectionError instead.
  EXPECT_THROW(dialer.dial("relay.test\r\nX-Evil: 1", 443, 1s), std::invalid_argument);
}

// ---- real proxies: microsocks and tinyproxy ----

class RealProxies : public ::testing::Test {
 protected:
  // Skips instead of failing when either proxy program is missing, so these tests only run where
  // both are installed.
  void SetUp() override {
    if (!testing::programAvailable("microsocks") || !testing::programAvailable("tinyproxy"))
      GTEST_SKIP() << "microsocks and tinyproxy are needed (apt-get install microsocks tinyproxy)";
  }
  // Echoes with a greeting, so a byte from the relay side is seen first.
  testing::TcpServer relay_{"127.0.0.1", 0, [](int fd) {
                              // The relay speaks first, so "HI" proves that the proxy handshake
                              // left the relay's first bytes in the socket.
                              testing::sendAll(fd, "HI", 2);
                              testing::echo(fd);
                            }};
  testing::TempDir dir_;

  static void expectRelayed(TcpSocket& socket) {
    SocketReader reader(socket);
    EXPECT_EQ(reader.read(2), "HI");
    // The echo round trip checks that data also flows from the dialer through the proxy to the
    // relay and back.
    socket.writeAll("ping");
    EXPECT_EQ(reader.read(4), "ping");
  }
};

TEST_F(RealProxies, Microsocks) {
  const int open = testing::unusedLoopbackPort();
  // Two proxy instances: one open, one requiring the username "alice" and password "s3cret"; their
  // logs go to the temporary directory.
  testing::ChildProcess plain({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open)},
                              dir_.path() / "m1.log");
  const int guarded = testing::unusedLoopbackPort();
  testing::ChildProcess withAuth(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(guarded), "-u", "alice", "-P", "s3cret"},
      dir_.path() / "m2.log");
  testing::waitForListener(open);
  testing::waitForListener(guarded);

  {
    // "localhost" travels as a name, so the proxy resolves it, not the dialer.
    TcpSocket socket = Socks5TunnelDialer(socksAt(open)).dial("localhost", relay_.port(), 5s);
    expectRelayed(socket);
  }
  {
    TcpSocket socket =
        Socks5TunnelDialer(socksAt(guarded, "alice", "s3cret")).dial("127.0.0.1", relay_.port(), 5s);
    expectRelayed(socket);
  }
  expectError<core::ConnectionError>(
      [&] { Socks5TunnelDialer(socksAt(guarded, "alice", "wrong")).dial("127.0.0.1", relay_.port(), 5s); },
      "SOCKS5 proxy rejected the username/password");
  // Without credentials only method 0 is offered, which the guarded proxy refuses, giving the
  // "[0]" error.
  expectError<core::ConnectionError>(
      [&] { Socks5TunnelDialer(socksAt(guarded)).dial("127.0.0.1", relay_.port(), 5s); },
      "SOCKS5 proxy accepted none of the offered authentication methods [0]");
  const int closed = testing::unusedLoopbackPort();
  try {
    // The reply code a proxy uses for a refused destination varies, so only the message prefix is
    // checked.
    Socks5TunnelDialer(socksAt(open)).dial("127.0.0.1", closed, 5s);
    ADD_FAILURE() << "a refused destination must fail";
  } catch (const core::ConnectionError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("SOCKS5 CONNECT to 127.0.0.1:" + std::to_string(closed) +
                                                  " failed with reply code "))
        << e.what();
  }
  // Through the proxy, latency covers the handshake; a refused destination is "unreachable".
  auto dialer = std::make_shared<Socks5TunnelDialer>(socksAt(open));
  EXPECT_TRUE(dialer->measureLatency("127.0.0.1", relay_.port(), 5s).has_value());
  EXPECT_FALSE(dialer->measureLatency("127.0.0.1", closed, 5s).has_value());
}

TEST_F(RealProxies, Tinyproxy) {
  auto start = [this](const std::string& name, const std::string& extra) {
    const int port = testing::unusedLoopbackPort();
    // Each instance gets its own config file naming a fresh loopback port; the guarded one adds a
    // BasicAuth line.
    testing::writeFile(dir_.path() / (name + ".conf"), "Port " + std::to_string(port) +
                                                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                                                           "Allow 127.0.0.1\nLogLevel Info\n" +
                                                           extra);
    auto process = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_.path() / (name + ".conf")).string()},
        dir_.path() / (name + ".log"));
    testing::waitForListener(port);
    // The process is returned in a std::unique_ptr so it stays alive until the end of the test.
    return std::make_pair(port, std::move(process));
  };
  auto [open, openProcess] = start("open", "");
  auto [guarded, guardedProcess] = start("guarded", "BasicAuth alice s3cret\n");

  {
    TcpSocket socket = HTTPConnectTunnelDialer(ProxyEndpoint{"http", "127.0.0.1", open, {}, {}})
                           .dial("127.0.0.1", relay_.port(), 5s);
    expectRelayed(socket);
  }
  {
    TcpSocket socket = HTTPConnectTunnelDialer(ProxyEndpoint{"http", "127.0.0.1", guarded, "alice", "s3cret"})
                           .dial("localhost", relay_.port(), 5s);
    expectRelayed(socket);
  }
  const std::string authority = "127.0.0.1:" + std::to_string(relay_.port());
  expectError<core::ConnectionError>(
      [&] {
        HTTPConnectTunnelDialer(ProxyEndpoint{"http", "127.0.0.1", guarded, {}, {}})
            .dial("127.0.0.1", relay_.port(), 5s);
      },
      "HTTP proxy refused CONNECT " + authority + ": HTTP/1.0 407 Proxy Authentication Required");
  const int closed = testing::unusedLoopbackPort();
  try {
    HTTPConnectTunnelDialer(ProxyEndpoint{"http", "127.0.0.1", open, {}, {}}).dial("127.0.0.1", closed, 5s);
    ADD_FAILURE() << "a refused destination must fail";
  } catch (const core::ConnectionError& e) {
    // Here the refusal is a 500 status from the proxy, not a failed TCP connect, so it surfaces as
    // a quoted status line.
    EXPECT_EQ(std::string(e.what()), "HTTP proxy refused CONNECT 127.0.0.1:" + std::to_string(closed) +
                                         ": HTTP/1.1 500 Unable to connect");
  }
}

// ---- choosing a dialer ----

TEST(DialerChoice, ProxySettingsAndDisplay) {
  util::ProxyConfig socks{"socks5", "socks5h://u:pw@proxy:1080", "proxy", 1080, "socks5h", "u", "pw"};
  auto dialer = dialerForProxy(socks);
  EXPECT_TRUE(std::dynamic_pointer_cast<Socks5TunnelDialer>(dialer));
  // The display URL keeps the username and drops the password "pw".
  EXPECT_EQ(dialer->displayURL(), std::optional<std::string>("socks5h://u@proxy:1080"));
  EXPECT_FALSE(dialer->isFallbackType("bore"));
  EXPECT_EQ(dialer->latencyWeightOf("bore"), 2.0);
  EXPECT_EQ(dialer->latencyWeightOf("web"), 1.0);

  util::ProxyConfig http{"http", "http://proxy:3128", "proxy", 3128, "http", std::nullopt, std::nullopt};
  dialer = dialerForProxy(http);
  EXPECT_TRUE(std::dynamic_pointer_cast<HTTPConnectTunnelDialer>(dialer));
  EXPECT_EQ(dialer->displayURL(), std::optional<std::string>("http://proxy:3128"));
  // Only the HTTP CONNECT dialer makes bore a fallback; the SOCKS5 and direct dialers do not.
  EXPECT_TRUE(dialer->isFallbackType("bore"));
  EXPECT_FALSE(dialer->isFallbackType("web"));

  // The "https" scheme means TLS to the proxy, which the dialers cannot do, so the choice throws
  // std::invalid_argument.
  util::ProxyConfig https{"http", "https://proxy:443", "proxy", 443, "https", std::nullopt, std::nullopt};
  expectError<std::invalid_argument>(
      [&] { dialerForProxy(https); },
      "Tunnel connections cannot use an HTTPS (TLS-to-proxy) proxy (proxy:443); use "
      "an http:// or socks5:// proxy instead.");

  dialer = dialerForProxy(std::nullopt);
  EXPECT_TRUE(std::dynamic_pointer_cast<DirectTunnelDialer>(dialer));
  EXPECT_EQ(dialer->displayURL(), std::nullopt);
  EXPECT_FALSE(dialer->isFallbackType("bore"));

  struct EnvCase {
    std::string value;
    std::optional<std::string> display;  // absent: direct
  };
  // Surrounding blanks are trimmed; a bracketed IPv6 host is shown without brackets; a value with
  // no ":", a port that is not all digits, or an empty host falls back to the direct dialer.
  for (const auto& c : std::vector<EnvCase>{{" 127.0.0.1:1080 ", "socks5h://127.0.0.1:1080"},
                                            {"[::1]:1080", "socks5h://::1:1080"},
                                            {"127.0.0.1", std::nullopt},
                                            {"proxy.test:socks", std::nullopt},
                                            {":1080", std::nullopt},
                                            {"", std::nullopt}}) {
    SCOPED_TRACE("OVD_TUNNEL_SOCKS5='" + c.value + "'");
    ScopedEnv env{{"OVD_TUNNEL_SOCKS5", c.value}};
    dialer = dialerForProxy(std::nullopt);
    EXPECT_EQ(dialer->displayURL(), c.display);
    // An absent display URL must mean exactly the direct dialer, not a proxy dialer without a URL.
    EXPECT_EQ(std::dynamic_pointer_cast<DirectTunnelDialer>(dialer) != nullptr, !c.display.has_value());
  }
  // A configured proxy wins over the variable.
  ScopedEnv env{{"OVD_TUNNEL_SOCKS5", "127.0.0.1:1080"}};
  EXPECT_EQ(dialerForProxy(http)->displayURL(), std::optional<std::string>("http://proxy:3128"));
}

TEST(DialerChoice, NoProxyComparesWholeLabels) {
  struct Case {
    std::string noProxy;
    std::string host;
    bool bypassed;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", true},
      {"example.com", "relay.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "relay.example.com", true},
      {"*.example.com", "relay.EXAMPLE.com", true},
      {"example.com:443", "example.com", true},
      {" other.org , example.com ", "example.com", true},
      {"*", "anything.test", true},
      {"[::1]:8080", "::1", true},
      {"localhost,127.0.0.1", "127.0.0.10", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("NO_PROXY='" + c.noProxy + "' host " + c.host);
    ScopedEnv env{{"NO_PROXY", c.noProxy}};
    EXPECT_EQ(proxyBypassed(c.host), c.bypassed);
  }
}

TEST(DialerChoice, BypassedHostsAndFailuresOfTheDirectDialer) {
  // The SOCKS5 dialer points at a port with no proxy, so this dial can only succeed if NO_PROXY
  // sends it straight to the relay.
  testing::TcpServer relay("127.0.0.1", 0, testing::echo);
  // The proxy does not exist: only a bypassed host can be reached.
  Socks5TunnelDialer dialer(socksAt(testing::unusedLoopbackPort()));
  {
    ScopedEnv env{{"NO_PROXY", "localhost"}};
    TcpSocket socket = dialer.dial("localhost", relay.port(), 2s);
    socket.writeAll("x");
    EXPECT_EQ(SocketReader(socket).read(1), "x");
  }
  // Once the ScopedEnv ends, "localhost" is no longer bypassed, so the same dial goes to the
  // absent proxy and fails.
  EXPECT_THROW(dialer.dial("localhost", relay.port(), 2s), core::ConnectionError);

  DirectTunnelDialer direct;
  const int closed = testing::unusedLoopbackPort();
  try {
    direct.dial("127.0.0.1", closed, 2s);
    ADD_FAILURE() << "nothing listens there";
  } catch (const core::ConnectionError& e) {
    // The direct dialer's message adds the system error text to "Cannot connect to host:port".
    EXPECT_EQ(std::string(e.what()),
              "Cannot connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  }
  // measureLatency falls back to its 5 s default timeout here, which is why the result must stay
  // under 5000 ms.
  auto latency = std::make_shared<DirectTunnelDialer>()->measureLatency("127.0.0.1", relay.port());
  ASSERT_TRUE(latency.has_value());
  EXPECT_GE(*latency, 0.0);
  EXPECT_LT(*latency, 5000.0);
}

}  // namespace
}  // namespace ovd::tunnel
