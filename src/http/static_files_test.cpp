/*
 * Exercises StaticFiles through a real server and raw HTTP connections. SetUp builds a temporary
 * root holding ordinary files, dot files, links that stay inside or leave the root, a file outside
 * the root and an empty folder. serve starts a RunningServer that sends any path containing
 * "ServiceWorker" to handleStaticScript and everything else to handleStatic. The tests cover path
 * confinement, content types, dates, ranges, 304 answers, and service-worker scripts served
 * locally, proxied from a second local server, and falling back when that server answers 404.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "http/response.h"
#include "http_test_support.h"

namespace ovd::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::RunningServer;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    root_ = dir_.path() / "static";
    testing::writeFile(root_ / "index.html", "<html>page</html>");
    testing::writeFile(root_ / "js" / "app.js", "app();");
    testing::writeFile(root_ / "js" / "ProgressServiceWorker.js", "local();");
    testing::writeFile(root_ / "js" / ".hidden.js", "hidden");
    testing::writeFile(root_ / ".secret", "secret");
    testing::writeFile(dir_.path() / "outside" / "secret.txt", "outside");
    // link.txt leaves the root, visible.txt points at a dot file, and inside.js stays inside; each
    // one checks a different confinement rule.
    fs::create_symlink(dir_.path() / "outside" / "secret.txt", root_ / "link.txt");
    fs::create_symlink(root_ / ".secret", root_ / "visible.txt");
    fs::create_symlink(root_ / "js" / "app.js", root_ / "inside.js");
    fs::create_directories(root_ / "empty");
  }

  std::unique_ptr<RunningServer> serve(std::optional<std::string> remote, bool fallback = false) {
    // Held by shared_ptr so the handler lambda keeps the instance alive for the life of the
    // server. A remote that does not start with "http" makes scripts local.
    auto files = std::make_shared<StaticFiles>(root_, "/static/", std::move(remote));
    return std::make_unique<RunningServer>([files, fallback](Request& rq, Response& rs) {
      if (rq.path().find("ServiceWorker") != std::string::npos) {
        files->handleStaticScript(rs, rq.path(), {}, fallback);
      } else {
        files->handleStatic(rs, rq.path());
      }
    });
  }

  testing::TempDir dir_;
  fs::path root_;
};

TEST_F(StaticFilesTest, ConfinesPathsToTheRoot) {
  auto srv = serve(".");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/static/index.html", 200, "<html>page</html>"},
      {"/static/js/app.js", 200, "app();"},
      {"/static//js/app.js", 200, "app();"},
      {"/static/inside.js", 200, "app();"},  // a link that stays inside
      {"/static/../outside/secret.txt", 403, ""},
      {"/static/js/../../outside/secret.txt", 403, ""},
      {"/static/%2e%2e/outside/secret.txt", 403, ""},
      {"/static/%2E%2E%2Foutside%2Fsecret.txt", 403, ""},
      {"/static/./index.html", 403, ""},
      {"/static/index.html%00.js", 403, ""},
      {"/static/js%5capp.js", 403, ""},
      {"/static/js\\app.js", 403, ""},
      {"/static/%252e%252e/outside/secret.txt", 404, ""},  // decoded once only
      {"/static/.secret", 404, ""},
      {"/static/%2esecret", 404, ""},
      {"/static/js/.hidden.js", 404, ""},
      {"/static/visible.txt", 404, ""},  // a link to a dot file
      {"/static/link.txt", 404, ""},     // a link that leaves the root
      {"/static/js/", 404, ""},          // no listings
      {"/static/js", 404, ""},
      {"/static/empty", 404, ""},
      {"/static/", 404, ""},
      {"/static/missing.js", 404, ""},
      {"/other/index.html", 404, ""},
  };
  // Each case opens its own connection, so an error answer cannot affect the next case.
  for (const auto& c : cases) {
    RawClient raw(srv->port());
    raw.send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = raw.readResponse();
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.path;
    } else {
      // Error bodies must not carry the content of the outside file or of the dot file.
      EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.path;
      EXPECT_EQ(r.body.find("secret\n"), std::string::npos) << c.path;
    }
  }
  // curl with --path-as-is sends the dot segments unchanged.
  auto r = testing::curl(
      {"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", srv->url("/static/../outside/secret.txt")});
  EXPECT_EQ(r.out, "403");
}

TEST_F(StaticFilesTest, SendsTypesDatesRangesAndNotModified) {
  auto srv = serve(".");
  RawClient raw(srv->port());
  raw.send("GET /static/index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = raw.readResponse();
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  const std::string lastModified = r.header("Last-Modified");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "index.html").c_str(), &st), 0);
  // Last-Modified must be the file's mtime formatted, and it must parse back to the same value.
  EXPECT_EQ(lastModified, formatHTTPDate(st.st_mtime));
  EXPECT_EQ(parseHTTPDate(lastModified), st.st_mtime);

  // Bytes 1 to 2 of "app();" are "pp".
  raw.send("GET /static/js/app.js HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n");
  r = raw.readResponse();
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Type"), "application/javascript");
  EXPECT_EQ(r.body, "pp");

  // Sending the server's own Last-Modified back gives a modification time equal to the date, which
  // counts as not modified.
  raw.send("GET /static/index.html HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + lastModified + "\r\n\r\n");
  r = raw.readResponse();
  EXPECT_EQ(r.status, 304);
  EXPECT_TRUE(r.body.empty());
  raw.send("HEAD /static/index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  r = raw.readResponse(5s, true);
  // "<html>page</html>" is 17 bytes.
  EXPECT_EQ(r.header("Content-Length"), "17");

  EXPECT_EQ(guessContentType("a/b/Photo.JPG"), "image/jpeg");
  EXPECT_EQ(guessContentType("noext"), "application/octet-stream");
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The obsolete RFC 850 form is not the 29-character fixed form, so it does not parse.
  EXPECT_FALSE(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"));
}

TEST_F(StaticFilesTest, ServiceWorkerScriptsLocallyAndThroughTheRemoteServer) {
  EXPECT_TRUE(isServiceWorkerScript("/static/js/ProgressServiceWorker.js"));
  EXPECT_TRUE(isServiceWorkerScript("/SW.JS"));
  EXPECT_FALSE(isServiceWorkerScript("/static/js/sw.js.map"));

  {
    auto srv = serve(".");
    RawClient raw(srv->port());
    raw.send("GET /static/js/ProgressServiceWorker.js HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = raw.readResponse();
    EXPECT_EQ(r.body, "local();");
    EXPECT_EQ(r.header("Service-Worker-Allowed"), "/");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  }

  // The remote handler runs on the server's thread, so remoteSaw is guarded.
  std::mutex mutex;
  std::string remoteSaw;
  RunningServer remote([&](Request& rq, Response& rs) {
    {
      std::lock_guard lock(mutex);
      remoteSaw =
          rq.header("Service-Worker").value_or("-") + "|" + rq.header("Accept-Encoding").value_or("-");
    }
    if (rq.path() == "/static/js/ProgressServiceWorker.js") {
      rs.setStatus(200);
      rs.addHeader("Content-Type", "text/javascript");
      rs.addHeader("Service-Worker-Allowed", "/static/");
      rs.send("remote();");
    } else {
      rs.sendError(404);
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(remote.port());
  {
    // The trailing slash is removed before the script path is appended.
    auto srv = serve(base + "/");
    RawClient raw(srv->port());
    raw.send("GET /static/js/ProgressServiceWorker.js HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = raw.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "remote();");
    EXPECT_EQ(r.header("Content-Type"), "text/javascript");
    // The remote Service-Worker-Allowed passes through in place of the local default "/".
    EXPECT_EQ(r.header("Service-Worker-Allowed"), "/static/");
    std::lock_guard lock(mutex);
    EXPECT_EQ(remoteSaw, "script|identity");
  }
  {
    // The remote answers 404: 502 without fallback, the local file with it.
    auto srv = serve(base + "/missing");
    RawClient raw(srv->port());
    raw.send("GET /static/js/ProgressServiceWorker.js HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = raw.readResponse();
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("Failed to fetch from remote server: "), std::string::npos);

    auto withFallback = serve(base + "/missing", true);
    RawClient raw2(withFallback->port());
    raw2.send("GET /static/js/ProgressServiceWorker.js HTTP/1.1\r\nHost: x\r\n\r\n");
    r = raw2.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "local();");
  }
}

}  // namespace
}  // namespace ovd::http
