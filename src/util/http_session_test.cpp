/*
 * Tests the HTTP session against loopback servers run inside the test process. TestServer accepts
 * connections and runs a handler on its own thread for each one. RequestReader parses the requests
 * that arrive on that connection, and response() builds the replies. TLSServer wraps TestServer
 * with an OpenSSL handshake that uses a self-signed identity from makeIdentity, and it records
 * what it received and the protocol version it negotiated. The tests check the client through what
 * these servers observed: headers, bodies, request counts, connection counts and timing, alongside
 * what request() returns or throws.
 */
#include "util/http_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/network.h"

namespace ovd::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every test talks to loopback servers only: proxies and CA bundles from the
// machine's environment must not apply.
class CleanNetworkEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. The session constructor reads these variables, so a
  // developer's proxy or CA bundle cannot send loopback traffic elsewhere or change which
  // certificates verify. Tests that need a variable set it themselves and unset it again.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"})
      ::unsetenv(v);
  }
};
// The pointer exists only so the registration runs during static initialisation, before main hands
// control to gtest; gtest owns and deletes the environment object.
const auto* const cleanEnvironment = ::testing::AddGlobalTestEnvironment(new CleanNetworkEnvironment);

// ---- a loopback TCP server running a handler per connection ----

class TestServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Any failure of bind, listen or getsockname throws, so no test runs against a half-built
    // server.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  // Teardown order matters. Joining the accept thread first means no new handler thread can be
  // added after threads_ is swapped out. Shutting down the sockets that are still open wakes
  // handlers that are blocked in recv or SSL_read, so the joins below cannot hang.
  ~TestServer() {
    stop_ = true;
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Only descriptors still in open_ are shut down. A handler removes its descriptor under the
      // same mutex before closing it, so a number that has already been closed and reused is never
      // touched.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  int connections() const { return connections_; }
  bool stopping() const { return stop_; }

 private:
  // Polls with a 20 ms time-out rather than blocking in accept, so a set stop_ is noticed within
  // about 20 ms and the destructor's join returns.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted at accept time, before the handler runs; the tests use this count to prove that a
      // connection was refused before connecting, or that connections were reused.
      ++connections_;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      // Each connection gets a thread that runs the handler and then unregisters and closes the
      // descriptor. That thread is joined only by the destructor.
      threads_.emplace_back([this, fd] {
        // A peer that hangs up must give EPIPE here, not end the test program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // An exception from a handler, such as a failed number parse on odd input, ends only that
        // connection; the descriptor is still removed and closed.
        try {
          handler_(fd);
        } catch (...) {
        }
        {
          std::lock_guard lock(mutex_);
          open_.erase(fd);
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  std::mutex mutex_;  // guards open_ and threads_
  std::set<int> open_;
  std::vector<std::thread> threads_;
};

// One parsed request, read from a byte source that may hold several (keep-alive).
struct Request {
  std::string method, target, raw;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Turns a byte source into successive requests. buffer_ keeps any bytes past the end of one
// request, so the next call to next() starts from them; this is how keep-alive connections with
// several requests work.
class RequestReader {
 public:
  explicit RequestReader(std::function<long(char*, size_t)> read) : read_(std::move(read)) {}

  // Returns nullopt once the source reports end or error before a request is complete, which ends
  // the handlers' while loops.
  std::optional<Request> next() {
    Request r;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    r.raw = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    size_t lineEnd = r.raw.find("\r\n");
    std::string requestLine = r.raw.substr(0, lineEnd);
    r.method = requestLine.substr(0, requestLine.find(' '));
    // The target is the text between the first space and the last space of the request line. For
    // "GET /a HTTP/1.1" with method "GET", it starts at offset 4 and runs for 2 characters.
    r.target = requestLine.substr(r.method.size() + 1, requestLine.rfind(' ') - r.method.size() - 1);
    for (size_t pos = lineEnd + 2; pos < end;) {
      size_t next = r.raw.find("\r\n", pos);
      std::string line = r.raw.substr(pos, next - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are stored in lower case. A repeated header keeps only its last value, and leading
      // spaces after the colon are dropped.
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = next + 2;
    }
    // Content-Length takes precedence over chunked framing. For a request with neither, the
    // operator[] lookup in the else branch inserts an empty transfer-encoding entry into the map.
    if (r.headers.count("content-length")) {
      size_t n = std::stoul(r.headers["content-length"]);
      while (buffer_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buffer_.substr(0, n);
      buffer_.erase(0, n);
    } else if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        // Each chunk is a hex size line, the data, then CRLF; the loop waits until all of it is
        // buffered. A zero size ends the body, and the erase then consumes the size line and the
        // blank line that follows it.
        size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        while (buffer_.size() < eol + 2 + size + 2)
          if (!fill()) return std::nullopt;
        r.body += buffer_.substr(eol + 2, size);
        buffer_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    }
    return r;
  }

 private:
  bool fill() {
    char chunk[4096];
    long n = read_(chunk, sizeof chunk);
    // A zero return (peer closed) or a negative one (error) both count as end of input.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::function<long(char*, size_t)> read_;
  std::string buffer_;
};

// Reads straight from the socket and blocks until data arrives, the peer closes, or the destructor
// shuts the socket down.
RequestReader plainReader(int fd) {
  return RequestReader([fd](char* b, size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); });
}

// MSG_NOSIGNAL makes writing to a peer that has hung up return an error instead of raising
// SIGPIPE.
void sendAll(int fd, const std::string& data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

// Always frames the body with Content-Length. extraHeaders must be whole header lines, each ending
// in CRLF, because it is inserted just before the blank line.
std::string response(int status, const std::string& reason, const std::string& body,
                     const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// ---- TLS fixtures: a self-signed certificate and a recording TLS server ----

struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string sha256;  // lower-case hex
  std::string pemPath;
};

// Builds a self-signed certificate for the EC P-256 key: subject and issuer are the same, and it
// is signed with its own key. It records the lower-case hex SHA-256 of the DER encoding, which is
// the format the pin uses, and writes the certificate as PEM so it can serve as a CA bundle.
Identity makeIdentity(const std::string& name) {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  id.cert.reset(X509_new(), X509_free);
  X509* c = id.cert.get();
  // The version field is zero-based, so 2 means an X.509 v3 certificate, which is needed for the
  // subjectAltName extension below.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::hash<std::string>{}(name)&0x7fffffff));
  // Valid from one hour ago until one day from now, which leaves room for small clock differences
  // and for the whole test run.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(c, subject);
  X509_set_pubkey(c, id.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(c, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(c, id.key.get(), EVP_sha256());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(c, EVP_sha256(), md, &len);
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    id.sha256 += hex;
  }
  // The process id in the file name keeps concurrent test runs from overwriting each other's
  // bundle.
  id.pemPath = ::testing::TempDir() + "ovd_http_" + name + "_" + std::to_string(::getpid()) + ".pem";
  FILE* f = std::fopen(id.pemPath.c_str(), "w");
  PEM_write_X509(f, c);
  std::fclose(f);
  return id;
}

// Function-local statics: each key and certificate is generated once per process, on first use,
// with thread-safe initialisation.
const Identity& identityA() {
  static const Identity id = makeIdentity("a");
  return id;
}
const Identity& identityB() {
  static const Identity id = makeIdentity("b");
  return id;
}

// Answers every request with 200 "ok" and records every byte it receives
// after a completed handshake.
class TLSServer {
 public:
  // The member order means ctx_ is initialised before server_ starts its accept thread, so serve()
  // always finds a context.
  explicit TLSServer(const Identity& id)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), server_([this](int fd) { serve(fd); }) {
    SSL_CTX_use_certificate(ctx_.get(), id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get());
  }

  int port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  int handshakes() const { return handshakes_; }
  int failedHandshakes() const { return failedHandshakes_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<int> versions() {
    std::lock_guard lock(mutex_);
    return versions_;
  }
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port()) + path;
  }

 private:
  void serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // A failed handshake, including one the client aborts after seeing the wrong certificate,
    // returns before any application data is read, so received_ stays empty for that connection.
    if (SSL_accept(ssl.get()) != 1) {
      ++failedHandshakes_;
      return;
    }
    ++handshakes_;
    {
      std::lock_guard lock(mutex_);
      versions_.push_back(SSL_version(ssl.get()));
    }
    // Records decrypted bytes only after a successful SSL_read, so received_ holds exactly the
    // plaintext requests the client sent after the handshake.
    RequestReader reader([&](char* b, size_t n) {
      long got = SSL_read(ssl.get(), b, static_cast<int>(n));
      if (got > 0) {
        std::lock_guard lock(mutex_);
        received_.append(b, static_cast<size_t>(got));
      }
      return got;
    });
    // Answers each request with the same "ok" reply until the client closes or the destructor
    // shuts the socket down.
    while (reader.next()) {
      std::string out = response(200, "OK", "ok");
      SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::atomic<int> handshakes_{0}, failedHandshakes_{0};
  std::mutex mutex_;  // guards received_ and versions_
  std::string received_;
  std::vector<int> versions_;
  TestServer server_;  // last: stops before the fields above go away
};

// ---- tests ----

TEST(HTTPHeaders, CaseInsensitiveLookupKeepsInsertionOrder) {
  HTTPHeaders h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.getAll("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(h.get("Content-Length"));
  // set removes both Set-Cookie entries and puts one field, under the name as given, at the first
  // one's place. That is why the size drops from 3 to 2 and Content-Type moves to the second slot.
  h.set("SET-COOKIE", "c=3");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.items()[0], (HTTPHeaders::Field{"SET-COOKIE", "c=3"}));
  EXPECT_EQ(h.items()[1].first, "Content-Type");
  EXPECT_EQ(h.erase("content-type"), 1u);
  EXPECT_EQ(h.size(), 1u);
}

TEST(StallResilientAdapter, StallTimeoutFromChunkSize) {
  const StallSettings defaults;
  struct Case {
    int64_t chunk;
    StallSettings settings;
    int64_t expectedMs;
  };
  // Worked values for max(minimum, chunk / threshold). 262144 bytes is 0.25 MiB, so 0.25 s at 1
  // MiB/s, below 120 s, gives 120000. 120 MiB takes 120 s, exactly the minimum. 256 MiB gives 256
  // s. 100 MiB at 2 MiB/s gives 50 s, above the 10 s minimum. 1.5 MiB at 1 MiB/s gives 1500 ms,
  // showing that fractions of a second are kept.
  const Case cases[] = {
      {262144, defaults, 120000},
      {120LL * 1048576, defaults, 120000},
      {256LL * 1048576, defaults, 256000},
      {100LL * 1048576, StallSettings{10, 2.0, true}, 50000},
      {1048576 + 524288, StallSettings{1, 1.0, true}, 1500},
      {256LL * 1048576, StallSettings{30, 0.0, true}, 30000},  // no usable threshold: the minimum
  };
  for (const auto& c : cases)
    EXPECT_EQ(StallResilientAdapter::calculateStallTimeoutMs(c.chunk, c.settings), c.expectedMs) << c.chunk;
  // Uses the environment's settings. It expects 120000 only while the process environment leaves
  // the minimum at 120 s and the threshold high enough that a quarter-MiB chunk stays under it.
  EXPECT_EQ(StallResilientAdapter::calculateStallTimeoutMs(262144), 120000);

  // An explicit time-out wins over a chunk size that would give 256000. With neither argument, the
  // default is 120000.
  EXPECT_EQ(
      StallResilientAdapter(5000, 256LL * 1048576, std::nullopt, std::nullopt, defaults).stallTimeoutMs(),
      5000);
  EXPECT_EQ(StallResilientAdapter(std::nullopt, 256LL * 1048576, std::nullopt, std::nullopt, defaults)
                .stallTimeoutMs(),
            256000);
  EXPECT_EQ(StallResilientAdapter(std::nullopt, std::nullopt, std::nullopt, std::nullopt, defaults)
                .stallTimeoutMs(),
            120000);
  // A time-out of 0 is below the accepted minimum of 1 ms.
  EXPECT_THROW(StallResilientAdapter(0), std::invalid_argument);
}

TEST(StallResilientAdapter, WorkaroundSwitchSetsRetriesAndTLSCap) {
  StallSettings on, off;
  off.tls12Workaround = false;
  // Method names are given in mixed case on purpose; the adapter stores them upper-cased, as the
  // check below shows.
  StallResilientAdapter withSwitch(std::nullopt, std::nullopt, std::vector<std::string>{"get", "Delete"},
                                   std::nullopt, on);
  EXPECT_TRUE(withSwitch.tls12Only());
  EXPECT_TRUE(withSwitch.keepAlive());
  const RetryPolicy& r = withSwitch.retryPolicy();
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.connect, 1);
  EXPECT_EQ(r.read, 1);
  EXPECT_DOUBLE_EQ(r.backoffFactor, 0.5);
  // When allowedMethods is absent, the default list of GET, PUT and POST applies.
  EXPECT_EQ(r.allowedMethods, (std::vector<std::string>{"GET", "DELETE"}));
  EXPECT_EQ(
      StallResilientAdapter(1, std::nullopt, std::nullopt, std::nullopt, on).retryPolicy().allowedMethods,
      (std::vector<std::string>{"GET", "PUT", "POST"}));

  // With the workaround switch off, there is neither a TLS 1.2 cap nor any retry.
  StallResilientAdapter withoutSwitch(std::nullopt, std::nullopt, std::nullopt, std::nullopt, off);
  EXPECT_FALSE(withoutSwitch.tls12Only());
  EXPECT_EQ(withoutSwitch.retryPolicy().total, 0);
  EXPECT_EQ(withoutSwitch.retryPolicy().connect + withoutSwitch.retryPolicy().read, 0);
}

TEST(PinnedHTTPAdapter, FingerprintFormats) {
  const std::string hex = identityA().sha256;
  std::string colons;
  // Produces the upper-case, colon-separated form "AB:CD:..." of the same digest. It must
  // normalise back to the plain lower-case hex.
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  for (auto& c : colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(PinnedHTTPAdapter(colons).pinnedFingerprint(), hex);
  EXPECT_FALSE(PinnedHTTPAdapter().pinnedFingerprint());
  // Rejected inputs: an empty text, 62 digits, 66 digits, and 64 characters that include non-hex
  // letters.
  for (const std::string& bad : {std::string(), hex.substr(2), hex + "00", "zz" + hex.substr(2)})
    EXPECT_THROW(PinnedHTTPAdapter{bad}, std::invalid_argument) << bad;
}

TEST(HTTPSessionTLS, PinRefusesAWrongServerBeforeAnyRequestByte) {
  const StallSettings defaults;
  struct Case {
    const char* name;
    // The factories return HTTPAdapter by value, which slices the derived object. The derived
    // adapters shown add no fields of their own, so the copy still carries the pin, stall
    // time-out, TLS cap and retries.
    std::function<HTTPAdapter(const std::string&)> adapter;
    int expectedVersion;
  };
  // The server allows TLS 1.3. The stall-resilient case runs with default settings, where the
  // workaround switch is on, so its negotiated version must be capped at 1.2.
  const Case cases[] = {
      {"pinned", [](const std::string& pin) { return PinnedHTTPAdapter(pin); }, TLS1_3_VERSION},
      {"stall-resilient",
       [&](const std::string& pin) {
         return StallResilientAdapter(5000, std::nullopt, std::nullopt, pin, defaults);
       },
       TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServer server(identityA());

    HTTPSession wrong;
    // The pin is the other identity's digest, so the handshake with this server must fail even
    // though an Authorization header is queued.
    wrong.mount("https://", c.adapter(identityB().sha256));
    RequestOptions withSecret;
    withSecret.headers.add("Authorization", "Bearer secret-token");
    try {
      wrong.get(server.url("/secret"), withSecret);
      ADD_FAILURE() << "a server with another certificate was accepted";
    } catch (const TLSError& e) {
      EXPECT_NE(std::string(e.what()).find("pinned"), std::string::npos) << e.what();
    }
    // The server saw the handshake fail and not one byte of the request.
    for (int i = 0; i < 200 && server.failedHandshakes() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The handler thread records the failure asynchronously, which is why the loop above waits up
    // to 2 s (200 × 10 ms) for it. Zero completed handshakes and an empty received() show the
    // secret never left the client.
    EXPECT_EQ(server.handshakes(), 0);
    EXPECT_GE(server.failedHandshakes(), 1);
    EXPECT_EQ(server.received(), "");

    // The matching pin is accepted although the certificate is self-signed
    // and the host name (127.0.0.1 vs "localhost") is not checked; the second
    // request reuses the connection.
    HTTPSession right;
    // The second request finding a single handshake proves that a pinned connection returns to the
    // pool and is reused.
    right.mount("https://", c.adapter(identityA().sha256));
    auto first = right.get(server.url("/one"));
    auto second = right.get(server.url("/two"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.body, "ok");
    EXPECT_NE(server.received().find("GET /one HTTP/1.1"), std::string::npos);
    EXPECT_NE(server.received().find("GET /two HTTP/1.1"), std::string::npos);
    EXPECT_EQ(server.handshakes(), 1);
    EXPECT_EQ(server.versions(), std::vector<int>{c.expectedVersion});

    // Two pins for one server under different prefixes. libcurl offers the
    // open connection for the second request; the check made before the
    // request is written refuses it.
    HTTPSession mixed;
    // Both prefixes point at the same origin, and the longer, path-specific prefix decides the
    // adapter for each URL. A connection opened under the /a pin must not serve a request that
    // carries the /b pin.
    mixed.mount(server.url("/a"), c.adapter(identityA().sha256));
    mixed.mount(server.url("/b"), c.adapter(identityB().sha256));
    EXPECT_EQ(mixed.get(server.url("/a")).status, 200);
    EXPECT_THROW(mixed.get(server.url("/b")), TLSError);
    EXPECT_EQ(server.received().find("GET /b"), std::string::npos);
  }
}

TEST(HTTPSessionTLS, PinnedAdapterRefusesPlainHTTP) {
  int requests = 0;
  TestServer plain([&](int fd) {
    auto reader = plainReader(fd);
    while (reader.next()) {
      ++requests;
      sendAll(fd, response(200, "OK", "plain"));
    }
  });
  HTTPSession session;
  session.mount("http://", PinnedHTTPAdapter(identityA().sha256));
  EXPECT_THROW(session.get("http://127.0.0.1:" + std::to_string(plain.port()) + "/"), TLSError);
  EXPECT_EQ(plain.connections(), 0);
}

TEST(HTTPSessionTLS, VerificationUsesTheFirstConfiguredCABundle) {
  TLSServer server(identityA());
  struct Case {
    const char* requestsBundle;
    const char* curlBundle;
    bool accepted;
  };
  const std::string a = identityA().pemPath, b = identityB().pemPath;
  const Case cases[] = {
      {nullptr, nullptr, false},  // the system's authorities do not know a self-signed certificate
      {a.c_str(), nullptr, true},    {nullptr, a.c_str(), true},
      {"", a.c_str(), true},          // an empty variable counts as unset
      {b.c_str(), a.c_str(), false},  // REQUESTS_CA_BUNDLE wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requestsBundle ? c.requestsBundle : "-") + " / " +
                 (c.curlBundle ? c.curlBundle : "-"));
    if (c.requestsBundle) ::setenv("REQUESTS_CA_BUNDLE", c.requestsBundle, 1);
    if (c.curlBundle) ::setenv("CURL_CA_BUNDLE", c.curlBundle, 1);
    // The session reads the CA variables only in its constructor, so unsetting them right
    // afterwards does not change this session, and the next case starts clean.
    HTTPSession session;
    ::unsetenv("REQUESTS_CA_BUNDLE");
    ::unsetenv("CURL_CA_BUNDLE");
    if (c.accepted) {
      // The host is "localhost", so name verification succeeds against the certificate's DNS
      // entry. Only whether the chosen bundle contains the certificate decides the outcome.
      EXPECT_EQ(session.get(server.url("/", "localhost")).status, 200);
    } else {
      EXPECT_THROW(session.get(server.url("/", "localhost")), TLSError);
    }
  }
}

TEST(HTTPSession, StalledServerFailsAfterTheStallTimeout) {
  // Accepts, sends the headers and a little of the body, then goes quiet.
  std::atomic<int> requests{0};
  TestServer server([&](int fd) {
    auto reader = plainReader(fd);
    if (!reader.next()) return;
    ++requests;
    // Promises 100000 bytes but sends only the 11 of "first bytes". The client is therefore
    // mid-body when the flow stops.
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes");
    char c;
    // Holds the connection open and silent until the client closes it or the server is being
    // destroyed; shutdown in the destructor makes recv return.
    while (!server.stopping() && ::recv(fd, &c, 1, 0) > 0) {
    }
  });
  StallSettings off;
  off.tls12Workaround = false;
  struct Case {
    const char* method;
    StallSettings settings;
    bool streamed;
    int attempts;
  };
  // Default StallSettings mean the switch is on: one read retry for GET, PUT and POST. The
  // attempts column counts the requests the server sees.
  const Case cases[] = {
      {"GET", StallSettings{}, false, 2},     // one read retry
      {"GET", StallSettings{}, true, 1},      // bytes already handed to the writer forbid a replay
      {"DELETE", StallSettings{}, false, 1},  // not an allowed method
      {"GET", off, false, 1},                 // no retries without the workaround switch
  };
  // 600 ms keeps the test short. With two attempts the run must take at least 1200 ms, and under
  // 4200 ms given the up-to-one-second tick slack allowed for each attempt.
  const auto stall = 600ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.streamed ? " streamed" : "") +
                 " attempts=" + std::to_string(c.attempts));
    requests = 0;
    HTTPSession session;
    // A fresh session per case, so no pooled connection from an earlier case is involved.
    session.mount("http://",
                  StallResilientAdapter(stall.count(), std::nullopt, std::nullopt, std::nullopt, c.settings));
    std::string got;
    RequestOptions options;
    if (c.streamed) options.onBody = [&](std::string_view d) { got.append(d); };
    auto start = Clock::now();
    EXPECT_THROW(
        session.request(c.method, "http://127.0.0.1:" + std::to_string(server.port()) + "/big", options),
        HTTPTimeoutError);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(requests, c.attempts);
    EXPECT_EQ(got, c.streamed ? "first bytes" : "");
    // The first retry has no back-off wait (backoffFactor × 2^(n-1) applies from the second on),
    // so the elapsed time is essentially attempts times the stall time-out.
    EXPECT_GE(elapsed, c.attempts * stall);
    // The check runs on libcurl's progress ticks (at least one a second).
    EXPECT_LT(elapsed, c.attempts * (stall + 1500ms));
  }
}

TEST(HTTPSession, ConnectFailureIsAConnectionError) {
  int port = getAvailablePort();  // free, so nothing listens there
  for (bool resilient : {false, true}) {
    HTTPSession session;
    // The resilient adapter allows one connect retry, yet the error that finally surfaces must
    // still be a plain ConnectionError.
    if (resilient) session.mount("http://", StallResilientAdapter(2000));
    try {
      session.get("http://127.0.0.1:" + std::to_string(port) + "/");
      ADD_FAILURE() << "connected to a closed port";
    } catch (const TLSError&) {
      ADD_FAILURE() << "not a TLS failure";
    } catch (const core::ConnectionError& e) {
      // The message must name the host it failed to reach.
      EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos);
    }
  }
}

TEST(HTTPSession, StreamsARangedDownloadAndKeepsErrorPagesOut) {
  const std::string content = "0123456789abcdefghij";
  std::vector<Request> seen;
  std::mutex seenMutex;
  TestServer server([&](int fd) {
    auto reader = plainReader(fd);
    while (auto r = reader.next()) {
      {
        std::lock_guard lock(seenMutex);
        seen.push_back(*r);
      }
      if (r->target == "/file") {
        // Skips the six characters of "bytes=" and parses the start. stoul stops at the '-', so
        // "bytes=5-" gives 5, a 15-byte body, and "bytes 5-19/20".
        size_t start = r->headers.count("range") ? std::stoul(r->headers["range"].substr(6)) : 0;
        sendAll(fd, response(206, "Partial Content", content.substr(start),
                             "Content-Range: bytes " + std::to_string(start) +
                                 "-19/20\r\nSet-Cookie: a=1\r\n"
                                 "X-Folded: one\r\n two\r\nset-cookie: b=2\r\n"));
      } else if (r->target == "/old") {
        // The redirect body "moved" must not show up in the streamed file when the redirect is
        // followed.
        sendAll(fd, response(302, "Found", "moved", "Location: /file\r\n"));
      } else {
        sendAll(fd, response(404, "Gone Fishing", "error page"));
      }
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  HTTPSession session;
  session.setHeader("User-Agent", "ovd-test");

  std::string file;
  int statusAtHeaders = 0;
  // Starts at 99 so that a callback that was never invoked cannot pass; it must record 0 bytes
  // written at header time.
  size_t bodyAtHeaders = 99;
  RequestOptions options;
  options.range = ByteRange{5, std::nullopt};
  options.onHeaders = [&](const HTTPResponse& r) {
    statusAtHeaders = r.status;
    bodyAtHeaders = file.size();
  };
  options.onBody = [&](std::string_view d) { file.append(d); };
  // Requests /old and follows the 302 to /file. The range and User-Agent are sent again on the
  // second hop, and onHeaders sees only the final 206.
  auto r = session.get(base + "/old", options);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.reason, "Partial Content");
  EXPECT_TRUE(r.streamed);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(file, content.substr(5));
  EXPECT_EQ(statusAtHeaders, 206);
  EXPECT_EQ(bodyAtHeaders, 0u);
  EXPECT_EQ(r.url, base + "/file");
  // The two Set-Cookie lines, sent with different capitalisation, stay separate entries in order.
  EXPECT_EQ(r.headers.getAll("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.headers.get("content-range"), "bytes 5-19/20");
  // The obsolete folded continuation line " two" is joined to the previous value with a single
  // space.
  EXPECT_EQ(r.headers.get("x-folded"), "one two");
  {
    std::lock_guard lock(seenMutex);
    ASSERT_EQ(seen.size(), 2u);
    // seen[0] is the request for /old and seen[1] the followed request for /file.
    EXPECT_EQ(seen[1].headers["range"], "bytes=5-");
    EXPECT_EQ(seen[1].headers["user-agent"], "ovd-test");
    // A body-less GET carries neither Expect nor Content-Type.
    EXPECT_EQ(seen[0].headers.count("expect") + seen[0].headers.count("content-type"), 0u);
  }

  // Without following, the redirect itself comes back.
  RequestOptions noFollow;
  noFollow.followRedirects = false;
  // Without onBody, the 302's body goes to HTTPResponse::body and its Location is returned
  // unresolved.
  auto redirect = session.get(base + "/old", noFollow);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.get("Location"), "/file");
  EXPECT_EQ(redirect.body, "moved");

  // An error status is returned, and its page never reaches the file writer.
  file.clear();
  // Uses the same options, with onBody set, but the 404 body is kept in memory and the writer is
  // never called.
  auto missing = session.get(base + "/missing", options);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Gone Fishing");
  EXPECT_FALSE(missing.streamed);
  EXPECT_EQ(missing.body, "error page");
  EXPECT_EQ(file, "");

  // A writer's exception ends the transfer and reaches the caller unchanged.
  struct StopDownload {};
  RequestOptions throwing;
  throwing.onBody = [](std::string_view) { throw StopDownload{}; };
  // The first body piece throws. The transfer stops and the caller's own exception type comes out
  // of request().
  EXPECT_THROW(session.get(base + "/file", throwing), StopDownload);
  // An in-memory body above the limit fails instead of growing.
  RequestOptions small;
  small.maxBodySize = 4;
  // "error page" is 10 bytes, over the 4-byte limit, so the in-memory body fails with HTTPError
  // rather than being truncated.
  EXPECT_THROW(session.get(base + "/missing", small), HTTPError);
}

TEST(HTTPSession, UploadsBodiesOfEveryKind) {
  std::vector<Request> seen;
  std::mutex seenMutex;
  TestServer server([&](int fd) {
    auto reader = plainReader(fd);
    while (auto r = reader.next()) {
      {
        std::lock_guard lock(seenMutex);
        seen.push_back(*r);
      }
      sendAll(fd, response(201, "Created", std::to_string(r->body.size())));
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
  // 300000 bytes exceeds a single read buffer, so the reader is called several times with partial
  // capacities and must keep its offset.
  const std::string payload(300000, 'x');

  struct Case {
    const char* method;
    bool reader;
    bool knownSize;
    const char* framing;  // the header the server must see
  };
  const Case cases[] = {
      {"POST", false, true, "content-length"},     {"PUT", false, true, "content-length"},
      {"PUT", true, true, "content-length"},       {"POST", true, false, "transfer-encoding"},
      {"PATCH", true, false, "transfer-encoding"},
  };
  HTTPSession session;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.reader ? " reader" : " string") +
                 (c.knownSize ? "" : " chunked"));
    RequestOptions o;
    o.headers.add("Content-Type", "application/octet-stream");
    size_t offset = 0;
    if (c.reader) {
      // offset is captured by reference and is per case, so every reader body starts at the
      // payload's beginning.
      o.bodyReader = [&](char* buf, size_t cap) {
        size_t n = std::min(cap, payload.size() - offset);
        std::memcpy(buf, payload.data() + offset, n);
        offset += n;
        return n;
      };
      // With bodySize set, the upload is framed by Content-Length; without it, the body is sent
      // chunked, as the framing column checks.
      if (c.knownSize) o.bodySize = static_cast<int64_t>(payload.size());
    } else {
      o.body = payload;
    }
    // The server replies with the size of the body it decoded, so a match proves the payload
    // arrived whole under either framing.
    auto r = session.request(c.method, url, o);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, std::to_string(payload.size()));
    std::lock_guard lock(seenMutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().body, payload);
    EXPECT_EQ(seen.back().headers.count(c.framing), 1u);
    EXPECT_EQ(seen.back().headers["content-type"], "application/octet-stream");
    // Even for a 300000-byte upload, the session sends no Expect header and so never waits for an
    // interim 100 response.
    EXPECT_EQ(seen.back().headers.count("expect"), 0u);
  }
  // Setting both body and bodyReader is rejected before any connection is made.
  EXPECT_THROW(session.request("POST", url,
                               [] {
                                 RequestOptions o;
                                 o.body = "x";
                                 o.bodyReader = [](char*, size_t) { return size_t{0}; };
                                 return o;
                               }()),
               std::invalid_argument);
  RequestOptions injected;
  // A CR LF inside a value would start a new header line on the wire, so it is rejected with
  // invalid_argument.
  injected.headers.add("X-Bad", "a\r\nInjected: yes");
  EXPECT_THROW(session.get(url, injected), std::invalid_argument);
}

TEST(HTTPSession, ProxyChoice) {
  std::vector<Request> seen;
  std::mutex seenMutex;
  TestServer proxy([&](int fd) {
    auto reader = plainReader(fd);
    while (auto r = reader.next()) {
      {
        std::lock_guard lock(seenMutex);
        seen.push_back(*r);
      }
      sendAll(fd, response(200, "OK", "via proxy"));
    }
  });
  TestServer direct([&](int fd) {
    auto reader = plainReader(fd);
    while (reader.next()) sendAll(fd, response(200, "OK", "direct"));
  });
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string directURL = "http://127.0.0.1:" + std::to_string(direct.port()) + "/";

  // An explicit proxy, with credentials that need no escaping by the caller.
  auto config = parseProxyString("http://user:p@ss@" + proxyAddress);
  // The password contains '@'. The test checks that the Proxy-Authorization the proxy receives
  // carries it intact.
  ASSERT_TRUE(config);
  HTTPSession session;
  session.setProxy(*config);
  // The target name is never resolved or contacted: the proxy answers.
  EXPECT_EQ(session.get("http://target.invalid/path?q=1").body, "via proxy");
  {
    std::lock_guard lock(seenMutex);
    ASSERT_EQ(seen.size(), 1u);
    // Through an http proxy, the request line carries the absolute URL, query included, and only
    // the proxy is connected to.
    EXPECT_EQ(seen[0].target, "http://target.invalid/path?q=1");
    EXPECT_EQ(seen[0].headers["proxy-authorization"], "Basic dXNlcjpwQHNz");  // user:p@ss
  }
  // NO_PROXY still lets local addresses bypass it.
  ::setenv("NO_PROXY", "localhost,127.0.0.1,::1", 1);
  // NO_PROXY is set after the session was built and still applies, because it is checked for each
  // request.
  EXPECT_EQ(session.get(directURL).body, "direct");
  ::unsetenv("NO_PROXY");

  // HTTP_PROXY in capitals applies to http URLs, as for every HTTP client of
  // the process.
  ::setenv("HTTP_PROXY", ("http://" + proxyAddress).c_str(), 1);
  // The proxy variables are read at construction like the CA variables. This session keeps the
  // proxy after the variable is unset, while a session built afterwards goes direct.
  HTTPSession fromEnvironment;
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(fromEnvironment.get(directURL).body, "via proxy");
  EXPECT_EQ(HTTPSession().get(directURL).body, "direct");
}

TEST(HTTPSession, ConcurrentRequestsShareOneSession) {
  std::atomic<int> served{0};
  TestServer server([&](int fd) {
    auto reader = plainReader(fd);
    while (auto r = reader.next()) {
      ++served;
      sendAll(fd, response(200, "OK", r->target));
    }
  });
  HTTPSession session;
  session.mount("http://", StallResilientAdapter(5000));
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  // Four threads of ten requests each, 40 in all. Each reply echoes its path, so a mixed-up
  // response on a shared handle would lower the count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        try {
          // Exceptions are swallowed so that a failed request shows up as a short count instead of
          // terminating the thread.
          if (session.get("http://127.0.0.1:" + std::to_string(server.port()) + path).body == path) ++correct;
        } catch (...) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(correct, 40);
  EXPECT_EQ(served, 40);
  // Each of at most four concurrent handles keeps its connection and reuses it, so the 40 requests
  // need no more than four TCP connections.
  EXPECT_LE(server.connections(), 4);  // connections are kept and reused
}

TEST(HTTPSession, OriginsOfURLs) {
  // Scheme and host are lower-cased and the default port is filled in. Path, query and fragment
  // are dropped.
  EXPECT_EQ(urlOrigin("http://Host.Example/x?y#z"), "http://host.example:80");
  EXPECT_EQ(urlOrigin("HTTPS://h:8443"), "https://h:8443");
  EXPECT_EQ(urlOrigin("https://h/"), "https://h:443");
  // Credentials are left out, and the IPv6 host keeps its brackets.
  EXPECT_EQ(urlOrigin("http://user:pw@[::1]:9/u"), "http://[::1]:9");
  EXPECT_FALSE(urlOrigin("file:///etc/passwd"));
  EXPECT_FALSE(urlOrigin("not a url"));
  for (const char* name : {"Authorization", "cookie", "X-OVD-Pickup", "x-ovd-proof"})
    EXPECT_TRUE(isOriginBoundHeader(name));
  // Set-Cookie is a response field, and X-Other and Range do not match the prefix, so none of them
  // is origin-bound.
  for (const char* name : {"User-Agent", "Range", "X-Other", "Set-Cookie"})
    EXPECT_FALSE(isOriginBoundHeader(name));
}

// Two loopback servers on different ports are different origins: a redirect
// to the second goes on without the credentials meant for the first, and a
// redirect within the first keeps them.
TEST(HTTPSession, RedirectsKeepCredentialsWithTheirOrigin) {
  std::mutex seenMutex;
  std::vector<Request> seenA, seenB;
  // Server b is built first so that server a's handler can put b's address into its Location
  // headers.
  TestServer b([&](int fd) {
    auto reader = plainReader(fd);
    while (auto r = reader.next()) {
      {
        std::lock_guard lock(seenMutex);
        seenB.push_back(*r);
      }
      sendAll(fd, response(200, "OK", "b:" + r->method + ":" + r->body));
    }
  });
  const std::string baseB = "http://127.0.0.1:" + std::to_string(b.port());
  TestServer a([&](int fd) {
    auto reader = plainReader(fd);
    while (auto r = reader.next()) {
      {
        std::lock_guard lock(seenMutex);
        seenA.push_back(*r);
      }
      if (r->target == "/end") {
        sendAll(fd, response(200, "OK", "a:" + r->method + ":" + r->body));
      } else if (r->target == "/same") {
        sendAll(fd, response(302, "Found", "", "Location: /end\r\n"));
      } else {
        // "/away-303" and the like: that status, to the other server.
        int status = std::stoi(r->target.substr(6));
        // For a target such as "/away-303", the text after the six characters of "/away-" is the
        // status code to answer with.
        sendAll(fd, response(status, "Moved", "", "Set-Cookie: s=1\r\nLocation: " + baseB + "/end\r\n"));
      }
    }
  });
  const std::string baseA = "http://127.0.0.1:" + std::to_string(a.port());

  struct Case {
    const char* path;
    const char* method;
    std::optional<std::string> body;
    std::string reply;  // which server answered, with what method and body
  } cases[] = {
      {"/same", "GET", std::nullopt, "a:GET:"},     {"/away-302", "GET", std::nullopt, "b:GET:"},
      {"/away-303", "POST", "data", "b:GET:"},  // 303 turns POST into GET
      {"/away-307", "POST", "data", "b:POST:data"}, {"/away-308", "PUT", "data", "b:PUT:data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lock(seenMutex);
      seenA.clear();
      seenB.clear();
    }
    HTTPSession session;
    // Origin-bound fields come from both places: Authorization from the session and the X-OVD-*
    // and Cookie fields from the request. Both sources must be dropped on the cross-origin hop.
    session.setHeader("Authorization", "Basic dTpw");
    session.mount("http://", StallResilientAdapter(5000));
    RequestOptions options;
    options.headers.set("X-OVD-Pickup", "123456");
    options.headers.set("X-OVD-Proof", "cHJvb2Y=");
    options.headers.set("Cookie", "c=1");
    options.headers.set("X-Other", "kept");
    options.body = c.body;
    int headerCalls = 0;
    // onHeaders fires only once, for the final response, so the redirect responses never reach it;
    // the status check inside confirms this.
    options.onHeaders = [&](const HTTPResponse& r) {
      ++headerCalls;
      EXPECT_EQ(r.status, 200);
    };
    std::string streamed;
    options.onBody = [&](std::string_view d) { streamed.append(d); };
    auto r = session.request(c.method, baseA + c.path, options);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(streamed, c.reply);
    EXPECT_EQ(headerCalls, 1);
    std::lock_guard lock(seenMutex);
    // A same-origin redirect makes two requests to server a. A redirect away makes one request to
    // a and one to b.
    ASSERT_EQ(seenA.size(), c.reply[0] == 'a' ? 2u : 1u);
    for (const auto& seen : seenA) {
      EXPECT_EQ(seen.headers.at("x-ovd-pickup"), "123456");
      EXPECT_EQ(seen.headers.at("authorization"), "Basic dTpw");
      EXPECT_EQ(seen.headers.at("cookie"), "c=1");
    }
    if (c.reply[0] == 'b') {
      EXPECT_EQ(r.url, baseB + "/end");
      ASSERT_EQ(seenB.size(), 1u);
      const auto& h = seenB[0].headers;
      // None of the four origin-bound fields may reach server b, whichever source set them.
      for (const char* bound : {"x-ovd-pickup", "x-ovd-proof", "authorization", "cookie"})
        EXPECT_EQ(h.count(bound), 0u) << bound << " reached the other origin";
      // A field that is not origin-bound still travels to the new origin.
      EXPECT_EQ(h.count("x-other"), 1u);
    }
  }

  // A request body that cannot be replayed is not sent again, here or elsewhere
  // (libcurl gives up on the rewind before the next hop).
  {
    std::lock_guard lock(seenMutex);
    seenB.clear();
  }
  HTTPSession session;
  RequestOptions options;
  options.headers.set("X-OVD-Pickup", "123456");
  bool given = false;
  // Hands out one byte and then ends. Once it has been read it cannot produce the body again, and
  // a 307 would require sending it again.
  options.bodyReader = [&](char* buffer, size_t) -> size_t {
    if (given) return 0;
    given = true;
    buffer[0] = 'x';
    return 1;
  };
  options.bodySize = 1;
  // Asserts only the common base error type. What matters is that the body is not replayed and
  // that server b never sees a request.
  EXPECT_THROW(session.request("POST", baseA + "/away-307", options), core::OvdError);
  std::lock_guard lock(seenMutex);
  EXPECT_TRUE(seenB.empty());
}

// A redirect to another scheme fails at once with RedirectError (no retry,
// even where the adapter retries GET), naming where it pointed.
TEST(HTTPSession, RedirectToAnotherSchemeFailsAtOnce) {
  std::atomic<int> requests{0};
  TestServer server([&](int fd) {
    auto reader = plainReader(fd);
    while (auto r = reader.next()) {
      ++requests;
      // The ftp Location carries a query. The error's target must come back without it.
      std::string target = r->target == "/file" ? "file:///etc/passwd" : "ftp://127.0.0.1/x?token=secret";
      sendAll(fd, response(302, "Found", "", "Location: " + target + "\r\n"));
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  HTTPSession session;
  // GET is explicitly retryable here, so the single request count below shows the RedirectError is
  // final and is never retried.
  session.mount("http://", StallResilientAdapter(5000, std::nullopt, std::vector<std::string>{"GET"}));
  for (auto [path, target] :
       {std::pair{"/file", "file:///etc/passwd"}, std::pair{"/ftp", "ftp://127.0.0.1/x"}}) {
    requests = 0;
    try {
      session.get(base + path);
      ADD_FAILURE() << "followed " << path;
    } catch (const RedirectError& e) {
      EXPECT_EQ(e.target(), target);
      EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
    }
    EXPECT_EQ(requests, 1);
  }
}

}  // namespace
}  // namespace ovd::util
