/*
 * Drives HTTPServer end to end through RunningServer, which starts a server with either a
 * per-connection handler factory or one request handler. The peers are curl and a Python
 * http.client script as independent clients, and RawClient for exact bytes on the wire. Each test
 * sets ServerOptions so a limit or timeout can be reached within seconds, then checks what the
 * client sees: status, field order, body bytes and whether the connection closed. Handlers run on
 * connection threads, so they report to the test thread through mutexes, condition variables or
 * atomics.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http/errors.h"
#include "http_test_support.h"

namespace ovd::http {
namespace {

using namespace std::chrono_literals;
using testing::curl;
using testing::python;
using testing::RawClient;
using testing::RunningServer;

// Puts "Date" first and "Server" last around every route's fields, as the
// share server does; counts requests per connection.
class DecoratingHandler : public ConnectionHandler {
 public:
  // Counts constructions through the shared atomic, so a test can tell how many connections built
  // a handler.
  explicit DecoratingHandler(std::atomic<int>* handlers) { handlers->fetch_add(1); }
  // This hook's field lands before every route field; the expected list Date, Content-Type,
  // Content-Length, Server in the Python check proves that order.
  void afterStatusLine(Response& r) override { r.addHeader("Date", "2026-01-02 03:04:05"); }
  // This hook's field lands after every route field and just before the header block ends.
  void beforeEndHeaders(Response& r) override { r.addHeader("Server", "Test/1"); }
  void handle(Request& request, Response& response) override {
    // The counter lives in the handler instance, so the "#1", "#2" suffix counts requests on one
    // connection; a new connection would start again at 1.
    ++served_;
    std::string body = request.method() + " " + request.path() + " #" + std::to_string(served_);
    // A non-ASCII reason phrase; the Python peer turns it back into bytes with latin-1 and decodes
    // them as UTF-8, which only gives "Très bien" if the bytes went out unchanged.
    response.setStatus(200, "Très bien");
    response.addHeader("Content-Type", "text/plain");
    response.addHeader("Content-Length", std::to_string(body.size()));
    response.send(body);
  }

 private:
  // Only touched on the connection's own thread, so it needs no lock.
  int served_ = 0;
};

TEST(HTTPServer, KeepsConnectionsAliveWithHeaderOrderAndReasonAsSet) {
  // Atomic because the factory runs on connection threads while the test thread reads it.
  std::atomic<int> handlers{0};
  RunningServer srv(ServerOptions{}, [&](const ConnectionInfo&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<DecoratingHandler>(&handlers));
  });
  // Python's http.client as the independent peer: two requests on one
  // connection, fields in wire order, the UTF-8 reason phrase.
  auto result = python(R"(
import http.client, sys, json
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
out = []
for path in ('/one?x=1', '/two'):
    c.request('GET', path)
    r = c.getresponse()
    out.append({'status': r.status, 'reason': r.reason.encode('latin-1').decode('utf-8'),
                'headers': [k for k, v in r.getheaders()], 'body': r.read().decode()})
print(json.dumps(out))
)",
                       {std::to_string(srv.port())});
  ASSERT_EQ(result.exitCode, 0);
  // Both answers share one handler, shown by "#1" then "#2", so both requests went over one
  // kept-alive connection.
  EXPECT_EQ(result.out,
            "[{\"status\": 200, \"reason\": \"Tr\\u00e8s bien\", \"headers\": [\"Date\", \"Content-Type\", "
            "\"Content-Length\", \"Server\"], \"body\": \"GET /one #1\"}, {\"status\": 200, \"reason\": "
            "\"Tr\\u00e8s bien\", \"headers\": [\"Date\", \"Content-Type\", \"Content-Length\", \"Server\"], "
            "\"body\": \"GET /two #2\"}]\n");
  EXPECT_EQ(handlers.load(), 1);  // one handler instance per connection
}

TEST(HTTPServer, ParsesTargetQueryHeadersAndBody) {
  std::mutex mutex;
  std::string seen;
  // Runs on a connection thread; `seen` is written under the mutex and read by the test after curl
  // has returned.
  RunningServer srv([&](Request& rq, Response& rs) {
    // The limit of 100 is above the 9 bytes of "payload=1", so the read succeeds.
    const std::string& body = rq.readRequestBody(100);
    std::lock_guard lock(mutex);
    seen = rq.method() + "|" + rq.path() + "|" + rq.query().at("name").front() + "|" +
           rq.header("x-custom").value_or("-") + "|" + body + "|" + rq.clientAddress();
    rs.sendBytes("ok");
  });
  // curl -d makes this a POST with a form body. The path keeps its escape, while the query is
  // decoded: "%2B" gives "+" and "+" gives a space, so "name" is "a+b c".
  auto r = curl({"-d", "payload=1", "-H", "X-Custom: v", srv.url("/p%20q?name=a%2Bb+c")});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(seen, "POST|/p%20q|a+b c|v|payload=1|127.0.0.1");
}

TEST(HTTPServer, StreamsChunkedWithUpperCaseHexAndAnswersHEAD) {
  // 3 × 500 + 7 = 1507 bytes written in 500-byte pieces, so the chunked answer has three chunks of
  // 500 (hex 1F4) and one of 7.
  const std::string data = testing::randomBytes(3 * 500 + 7, 3);
  RunningServer srv([&](Request& rq, Response& rs) {
    rs.setStatus(200);
    rs.addHeader("Content-Type", "application/octet-stream");
    if (rq.path() == "/known") {
      // A known size is announced in advance as Content-Length.
      rs.beginBody(data.size());
    } else {
      // No size: chunked framing for this HTTP/1.1 request.
      rs.beginBody(std::nullopt);
    }
    for (size_t off = 0; off < data.size(); off += 500) rs.write(std::string_view(data).substr(off, 500));
  });
  // curl decodes our chunked framing.
  auto r = curl({srv.url("/chunked")});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, data);
  r = curl({srv.url("/known")});
  EXPECT_EQ(r.out, data);

  // On the wire: upper-case hexadecimal sizes and the last chunk.
  RawClient raw(srv.port());
  raw.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string wire;
  // receive may return any part of the answer, so bytes pile up until the zero-size last chunk and
  // its empty line arrive.
  while (wire.find("\r\n0\r\n\r\n") == std::string::npos) {
    std::string got = raw.receive(2s);
    ASSERT_FALSE(got.empty());
    wire += got;
  }
  EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The first chunk size comes right after the header block, in upper-case hexadecimal.
  EXPECT_NE(wire.find("\r\n\r\n1F4\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\n7\r\n"), std::string::npos);

  // HEAD (curl -I): the fields of the GET answer, no body, connection reusable.
  r = curl({"-I", srv.url("/known")});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Content-Length: 1507"), std::string::npos);
  RawClient head(srv.port());
  head.send("HEAD /known HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = head.readResponse(5s, true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "1507");
  head.send("GET /known HTTP/1.1\r\nHost: x\r\n\r\n");
  auto g = head.readResponse();
  // Body bytes after the HEAD answer would be read as the start of this answer, and its status
  // would not be 200.
  EXPECT_EQ(g.status, 200);  // no stray body bytes came after the HEAD answer
  EXPECT_EQ(g.body, data);
}

TEST(HTTPServer, RefusesOversizedAndMalformedHeaderBlocks) {
  ServerOptions options;
  // 8 KiB: the 9000-byte field and the 9000-byte path each exceed it, while the 4000-byte field
  // fits.
  options.maxHeaderBytes = 8 * 1024;
  RunningServer srv(options, [](Request&, Response& rs) { rs.sendBytes("ok"); });

  // curl as the peer: a header block over the limit gets 431.
  auto r =
      curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Big: " + std::string(9000, 'a'), srv.url("/")});
  EXPECT_EQ(r.out, "431");
  // The request line alone is too long here, so it counts against the same limit as the header
  // fields.
  r = curl({"-o", "/dev/null", "-w", "%{http_code}", srv.url("/" + std::string(9000, 'b'))});
  EXPECT_EQ(r.out, "431");
  r = curl(
      {"-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Fine: " + std::string(4000, 'a'), srv.url("/")});
  EXPECT_EQ(r.out, "200");

  struct Case {
    std::string request;
    int status;
  };
  // Each malformed block goes on its own connection. It must get its status and then a close,
  // because the framing of anything after it cannot be trusted.
  const Case cases[] = {
      {"HELLO\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      // Both framings at once (request smuggling), or two lengths.
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    RawClient raw(srv.port());
    raw.send(c.request);
    auto resp = raw.readResponse();
    EXPECT_EQ(resp.status, c.status) << c.request;
    EXPECT_TRUE(raw.waitClosed(3s)) << c.request;
  }
}

TEST(HTTPServer, HandlerErrorsBeforeTheStatusLineAnswer500AfterItClose) {
  RunningServer srv([](Request& rq, Response& rs) {
    if (rq.path() == "/throw") {
      rs.setStatus(200);
      rs.addHeader("X-Dropped", "1");  // never sent: the error answer starts afresh
      // The text of this exception must not reach the client; the body check below looks for it.
      throw std::runtime_error("secret detail");
    }
    if (rq.path() == "/teapot") throw HTTPException(418, "No coffee");
    // Returning without an answer: the server answers 500 itself.
    if (rq.path() == "/silent") return;
    rs.setStatus(200);
    // The header block announces 100 bytes and only 40 follow before the throw. The status line is
    // already out, so the server can only close; curl reports a partial file with 40 bytes
    // received.
    rs.beginBody(100);
    rs.write(std::string(40, 'x'));
    throw std::runtime_error("late failure");
  });
  RawClient raw(srv.port());
  raw.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = raw.readResponse();
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.hasHeader("X-Dropped"));
  // The error answer announces that the connection ends.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.body.find("secret detail"), std::string::npos);
  EXPECT_TRUE(raw.waitClosed(3s));

  auto c = curl({"-o", "/dev/null", "-w", "%{http_code}", srv.url("/teapot")});
  EXPECT_EQ(c.out, "418");
  c = curl({"-o", "/dev/null", "-w", "%{http_code}", srv.url("/silent")});
  EXPECT_EQ(c.out, "500");
  // After the header block: the connection closes and curl sees a short body.
  c = curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", srv.url("/late")});
  EXPECT_EQ(c.exitCode, 18);  // CURLE_PARTIAL_FILE
  EXPECT_EQ(c.out, "200 40");
}

TEST(HTTPServer, FileBodiesGoOutWithTheirHeadersAndAShortFileCutsTheAnswer) {
  testing::TempDir dir;
  // 1 MiB + 3 = 1048579 bytes. For "/whole", half is 524289 and the second write asks for 524290,
  // which the file holds.
  const std::string data = testing::randomBytes(1024 * 1024 + 3, 5);
  const auto path = (dir.path() / "body.bin").string();
  testing::writeFile(path, data);
  // One descriptor serves every request of the test; it is closed at the end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::mutex mutex;
  // Written from connection threads, so it is guarded by `mutex`.
  std::vector<std::string> misuse;  // what the handler saw of the contract's refusals
  RunningServer srv([&](Request& rq, Response& rs) {
    rs.setStatus(200);
    if (rq.path() == "/chunked") {
      rs.beginBody(std::nullopt);
      try {
        // A file write into a chunked answer is refused with logic_error; the handler records it
        // and still finishes with "ok".
        rs.writeFile(fd, 0, 10);
      } catch (const std::logic_error& e) {
        std::lock_guard lock(mutex);
        misuse.push_back(e.what());
      }
      rs.write("ok");
      return;
    }
    // "/short" announces more than the file holds.
    const uint64_t announced = data.size() + (rq.path() == "/short" ? 10 : 0);
    rs.beginBody(announced);
    const uint64_t half = announced / 2;
    EXPECT_EQ(rs.writeFile(fd, 0, half), half);
    EXPECT_EQ(rs.writeFile(fd, half, announced - half),
              std::min<uint64_t>(announced - half, data.size() - half));
    if (rq.path() == "/whole") {
      try {
        // One byte beyond the announced length is refused with logic_error.
        rs.writeFile(fd, 0, 1);
      } catch (const std::logic_error& e) {
        std::lock_guard lock(mutex);
        misuse.push_back(e.what());
      }
    }
  });
  // -D - puts the header block on stdout before the body; the pair below splits the two at the
  // first empty line.
  auto got = curl({"-D", "-", srv.url("/whole")});
  ASSERT_EQ(got.exitCode, 0);
  auto [head, body] = [&] {
    auto cut = got.out.find("\r\n\r\n");
    return std::pair(got.out.substr(0, cut), got.out.substr(cut + 4));
  }();
  EXPECT_NE(head.find("Content-Length: " + std::to_string(data.size())), std::string::npos) << head;
  EXPECT_TRUE(body == data) << body.size();
  // HEAD: the header block only.
  auto h = curl({"-I", "-w", "%{size_download}", srv.url("/whole")});
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_NE(h.out.find("Content-Length: " + std::to_string(data.size())), std::string::npos);
  // The text after the last newline is curl's %{size_download}, 0 because HEAD carries no body.
  EXPECT_EQ(h.out.substr(h.out.rfind('\n') + 1), "0");
  // A file shorter than the announced length: curl sees a short body.
  auto s = curl({"-o", "/dev/null", "-w", "%{size_download}", srv.url("/short")});
  EXPECT_EQ(s.exitCode, 18);  // CURLE_PARTIAL_FILE
  EXPECT_EQ(s.out, std::to_string(data.size()));
  EXPECT_EQ(curl({srv.url("/chunked")}).out, "ok");
  std::lock_guard lock(mutex);
  // Entries follow request order: GET "/whole" first, "/chunked" last. The HEAD request on
  // "/whole" adds no entry.
  EXPECT_EQ(misuse, (std::vector<std::string>{"Body longer than its Content-Length",
                                              "writeFile() on a chunked answer"}));
  ::close(fd);
}

TEST(HTTPServer, WriteToAGoneClientThrowsClientDisconnected) {
  std::mutex mutex;
  std::condition_variable cv;
  bool caught = false;
  RunningServer srv([&](Request&, Response& rs) {
    rs.setStatus(200);
    rs.beginBody(std::nullopt);
    // 64 KiB × 100000 is far more than any socket buffer holds, so the loop only ends by the
    // exception.
    std::string chunk(64 * 1024, 'z');
    try {
      for (int i = 0; i < 100000; ++i) rs.write(chunk);
    } catch (const ClientDisconnected&) {
      std::lock_guard lock(mutex);
      caught = true;
      cv.notify_all();
      // Rethrown so the server ends the connection quietly, as it does for a gone client.
      throw;
    }
  });
  {
    RawClient raw(srv.port());
    raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(raw.receive(1s).empty());
  }  // closed with unread data: the server's next writes fail
  std::unique_lock lock(mutex);
  // The flag is set on the connection thread, so the test waits for it under the same mutex.
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return caught; }));
}

TEST(HTTPServer, StalledClientTimesOutIdleKeepAliveCloses) {
  ServerOptions options;
  // Short stall and idle times keep the test fast. The small send buffer here and the matching
  // SO_RCVBUF on the reader below make the unread stream fill both buffers quickly.
  options.sendStallTimeout = 300ms;
  options.sendBufferBytes = 64 * 1024;
  options.idleTimeout = 300ms;
  std::mutex mutex;
  std::condition_variable cv;
  bool stalled = false;
  RunningServer srv(options, [&](Request& rq, Response& rs) {
    if (rq.path() == "/small") {
      rs.sendBytes("ok");
      return;
    }
    rs.setStatus(200);
    rs.beginBody(std::nullopt);
    std::string chunk(256 * 1024, 'z');
    try {
      // Endless writes to a reader that never reads; only SendTimeout ends the loop.
      for (;;) rs.write(chunk);
    } catch (const SendTimeout&) {
      std::lock_guard lock(mutex);
      stalled = true;
      cv.notify_all();
      throw;
    }
  });
  RawClient reader(srv.port());
  ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &options.sendBufferBytes, sizeof(int));
  reader.send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return stalled; }));
  }

  RawClient idle(srv.port());
  idle.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.readResponse().status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.waitClosed(5s));
  // The idle timeout is 300 ms; under 3 s shows the idle timer closed the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HTTPServer, AtTheCapTheLongestWaitingIdleConnectionGivesWay) {
  ServerOptions options;
  options.maxConnections = 2;
  RunningServer srv(options, [](Request&, Response& rs) { rs.sendBytes("ok"); });
  // Accepting and counting happen on server threads, so the count is polled for up to 200 × 10 ms
  // = 2 s.
  auto waitActive = [&](size_t n) {
    for (int i = 0; i < 200 && srv.server().activeConnections() != n; ++i) std::this_thread::sleep_for(10ms);
    return srv.server().activeConnections();
  };
  // `a` sends nothing: a connection with no request under way, and the oldest one.
  RawClient a(srv.port());
  ASSERT_EQ(waitActive(1), 1u);
  RawClient b(srv.port());
  // No empty line yet: still inside the header block, so `b` also counts as having no request
  // under way.
  b.send("GET / HTTP/1.1\r\nHost: x\r\n");  // half a header block
  ASSERT_EQ(waitActive(2), 2u);
  // A third connection takes the place of the one that waited longest (a,
  // which sent nothing), and is served.
  RawClient c(srv.port());
  // The cap of 2 is reached, so the third connection replaces the longest-waiting one, `a`.
  EXPECT_TRUE(a.waitClosed(5s));
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "ok");
  // Then b, still inside its header block, gives way to the next one.
  RawClient d(srv.port());
  // Now `b`, still in its header block, is the one waiting longest and gives way to `d`.
  EXPECT_TRUE(b.waitClosed(5s));
  d.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(d.readResponse().body, "ok");
}

TEST(HTTPServer, RefusesOnlyWhenEveryConnectionIsAnsweringAndBoundsStreams) {
  ServerOptions options;
  options.maxConnections = 3;
  // One stream slot, counted within the three connections.
  options.maxStreams = 1;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int busy = 0;
  RunningServer srv(options, [&](Request& rq, Response& rs) {
    // The stream budget is spent: answer 503 without blocking.
    if (rq.path() == "/stream" && !rs.enterLongLivedStream()) {
      rs.sendBytes("no stream", "text/plain", nullptr, 503);
      return;
    }
    // Each answering handler counts itself in `busy` and blocks until `release`, so its connection
    // stays busy with a request.
    std::unique_lock lock(mutex);
    ++busy;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    rs.sendBytes("ok");
  });
  RawClient stream(srv.port());
  stream.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    // The first stream holds the budget before the second one asks.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return busy == 1; }));
  }
  RawClient second(srv.port());
  second.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The stream budget of one is spent: the second stream is refused.
  EXPECT_EQ(second.readResponse().status, 503);
  RawClient work(srv.port());
  work.send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return busy == 2; }));
  }
  // `second` is idle again now: the next connection takes its place.
  RawClient third(srv.port());
  EXPECT_TRUE(second.waitClosed(5s));
  third.send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return busy == 3; }));
  }
  // Every connection answers a request: nobody gives way.
  RawClient refused(srv.port());
  // Stream, `work` and `third` are all answering, so this fourth connection is refused without
  // sending a request.
  auto r = refused.readResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Too many connections");
  {
    std::lock_guard lock(mutex);
    // Set under the lock so the waiting handlers see it once notified.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(work.readResponse().body, "ok");
  EXPECT_EQ(third.readResponse().body, "ok");
}

TEST(HTTPServer, TheFirstHeaderBlockMustArriveWithinTheHeaderTimeOfTheAccept) {
  ServerOptions options;
  // The idle timeout is far longer than the header timeout, so any close here comes from the
  // header timeout.
  options.headerTimeout = 600ms;
  options.idleTimeout = 30s;
  RunningServer srv(options, [](Request&, Response& rs) { rs.sendBytes("ok"); });
  RawClient silent(srv.port());
  // Never sends a byte; the first header timer runs from the accept, so it is closed.
  EXPECT_TRUE(silent.waitClosed(5s));
  RawClient slow(srv.port());
  // The block never ends with an empty line, so 600 ms after the accept the connection is closed
  // even though bytes keep arriving.
  slow.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(300ms);
  slow.send("Host: x\r\n");
  EXPECT_TRUE(slow.waitClosed(5s));
}

TEST(HTTPServer, BoundsBodiesPerReadAndHandlesContinueAndChunkedUploads) {
  RunningServer srv([](Request& rq, Response& rs) {
    if (rq.path() == "/ignore") {
      rs.sendBytes("ignored");
      return;
    }
    // "/small" allows 1000 bytes, below the 2000-byte upload (413); the others allow 4 MiB, above
    // the 3 MiB file.
    const std::string& body = rq.readRequestBody(rq.path() == "/small" ? 1000 : 4 * 1024 * 1024);
    // Size and hash instead of an echo, so a 3 MiB body is compared in a few bytes.
    rs.sendBytes(std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>{}(body)));
  });
  testing::TempDir dir;
  const std::string big = testing::randomBytes(3 * 1024 * 1024, 5);
  testing::writeFile(dir.path() / "big", big);
  testing::writeFile(dir.path() / "small", std::string(2000, 's'));
  const std::string expected =
      std::to_string(big.size()) + ":" + std::to_string(std::hash<std::string>{}(big));

  auto r = curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                 "@" + (dir.path() / "small").string(), srv.url("/small")});
  EXPECT_EQ(r.out, "413");
  // "Expect: 100-continue" is answered as soon as the handler reads: curl
  // would otherwise wait its 10 s before sending.
  auto start = std::chrono::steady_clock::now();
  r = curl({"--expect100-timeout", "10", "-H", "Expect: 100-continue", "--data-binary",
            "@" + (dir.path() / "big").string(), srv.url("/big")});
  EXPECT_EQ(r.out, expected);
  // Under 5 s with a 10 s expect timeout shows the 100 Continue was sent instead of waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  r = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + (dir.path() / "big").string(),
            srv.url("/c")});
  EXPECT_EQ(r.out, expected);

  // An unread small body is skipped and the connection serves on.
  RawClient raw(srv.port());
  // 5 unread bytes are within the default drain limit of 64 KiB, so they are discarded and the
  // next request parses cleanly.
  raw.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(raw.readResponse().body, "ignored");
  raw.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(raw.readResponse().body.substr(0, 2), "3:");
  // An unread large one closes the connection after the answer.
  raw.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(1000, 'x'));
  EXPECT_EQ(raw.readResponse().body, "ignored");
  EXPECT_TRUE(raw.waitClosed(5s));
}

// HTTP/1.0 has no chunked framing: the body ends with the connection, so readResponse reads until
// the close.
TEST(HTTPServer, HTTP10ClientsGetCloseDelimitedBodies) {
  RunningServer srv([](Request&, Response& rs) {
    rs.setStatus(200);
    rs.beginBody(std::nullopt);
    rs.write("part1-");
    rs.write("part2");
  });
  RawClient raw(srv.port());
  raw.send("GET / HTTP/1.0\r\n\r\n");
  auto r = raw.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(r.body, "part1-part2");
}

TEST(HTTPServer, CloseAbortsRunningConnections) {
  std::atomic<bool> inHandler{false};
  auto srv = std::make_unique<RunningServer>([&](Request&, Response& rs) {
    std::mutex m;
    std::condition_variable cv;
    bool aborted = false;
    // The abort callback wakes the wait; the 30 s bound is far beyond the 5 s check below.
    rs.abortSignal().add([&] {
      std::lock_guard lock(m);
      aborted = true;
      cv.notify_all();
    });
    inHandler = true;
    std::unique_lock lock(m);
    cv.wait_for(lock, 30s, [&] { return aborted; });
    lock.unlock();
    rs.sendBytes("late");  // the transport is aborted: throws ClientDisconnected
  });
  RawClient raw(srv->port());
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && !inHandler; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(inHandler);
  auto start = std::chrono::steady_clock::now();
  // Under 5 s shows the abort woke the handler rather than its 30 s wait running out.
  srv->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(raw.waitClosed(2s));
}

TEST(HTTPServer, TransportWrapperSeesThePlainSocketAndStaysAbortable) {
  std::atomic<bool> peeking{false};
  std::atomic<bool> aborted{false};
  ServerOptions options;
  // Runs on the connection thread before any request is read.
  options.wrapTransport = [&](SocketTransport& plain) -> std::unique_ptr<Transport> {
    char first = 0;
    peeking = true;
    try {
      // peek leaves the byte unread, so the HTTP parser still sees the whole request line.
      plain.peek(&first, 1, 30s);
    } catch (const ClientDisconnected&) {
      aborted = true;
      throw;
    }
    // Throwing drops the connection without any answer.
    if (first == 'Q') throw core::OvdError("refused");
    return nullptr;  // plain HTTP, the peeked byte still unread
  };
  auto srv =
      std::make_unique<RunningServer>(options, [](Request& rq, Response& rs) { rs.sendBytes(rq.path()); });
  {
    RawClient plain(srv->port());
    plain.send("GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plain.readResponse().body, "/plain");
    RawClient refused(srv->port());
    refused.send("QUIT\r\n");
    EXPECT_TRUE(refused.waitClosed(5s));
  }
  // Reset so the wait below only sees the peek of `silent`.
  peeking = false;
  RawClient silent(srv->port());
  for (int i = 0; i < 200 && !peeking; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(peeking);
  auto start = std::chrono::steady_clock::now();
  srv->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Stopping woke the wrapper's blocked peek with ClientDisconnected.
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(silent.waitClosed(2s));
}

TEST(HTTPServer, BindsWithAddressReuseOnly) {
  // Port 0: the first server gets a free port, which the second one then asks for.
  HTTPServer first(ServerOptions{}, [](Request&, Response& rs) { rs.sendBytes(""); });
  ServerOptions same;
  same.port = first.port();
  // SO_REUSEADDR does not let a second listener share the port (no SO_REUSEPORT).
  EXPECT_THROW(HTTPServer(same, [](Request&, Response& rs) { rs.sendBytes(""); }), core::OvdError);
}

}  // namespace
}  // namespace ovd::http
