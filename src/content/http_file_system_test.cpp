#include "content/http_file_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "content/content_test_support.h"
#include "content/errors.h"
#include "content/file_source_reader.h"

namespace ovd::content {
namespace {

using testing::BackgroundProcess;
using testing::TempDir;
using testing::writeFile;

// A small VFS server on 127.0.0.1 written with Python's http.server. It logs
// one line per request: path, id, Range header, Connection header, client port.
constexpr const char* SERVER_SCRIPT = R"PY(
import base64, json, os, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs
root, logpath = sys.argv[1], sys.argv[2]
auth = sys.argv[3] if len(sys.argv) > 3 else None
ids, paths, lock = {"1": root}, {root: "1"}, threading.Lock()
def register(p):
    with lock:
        if p not in paths:
            i = str(len(ids) + 1); ids[i] = p; paths[p] = i
        return paths[p]
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def reply(self, code, body, ctype, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def json(self, code, obj): self.reply(code, json.dumps(obj).encode(), "application/json")
    def do_GET(self):
        u = urlparse(self.path); i = parse_qs(u.query).get("id", [None])[0]
        with lock, open(logpath, "a") as f:
            f.write("%s %s %s %s %d\n" % (u.path, i, self.headers.get("Range", "-"),
                                          self.headers.get("Connection", "-"), self.client_address[1]))
        if auth and self.headers.get("Authorization") != "Basic " + base64.b64encode(auth.encode()).decode():
            return self.reply(401, b"", "text/plain", [("WWW-Authenticate", 'Basic realm="VFS Protected Resource"')])
        if u.path == "/meta":
            return self.json(200, {"ok": True, "folderName": os.path.basename(root.rstrip("/")) or "folder",
                                   "rootId": "1", "rootIsDir": os.path.isdir(root)})
        p = ids.get(i)
        if u.path == "/list":
            if p is None or not os.path.isdir(p): return self.json(404, {"ok": False, "error": "directory not found"})
            out = []
            for name in sorted(os.listdir(p)):
                full = os.path.join(p, name); st = os.stat(full); d = os.path.isdir(full)
                out.append({"id": register(full), "name": name, "isDir": d, "size": 0 if d else st.st_size,
                            "mtime": st.st_mtime})
            return self.json(200, {"ok": True, "entries": out})
        if u.path == "/stat":
            if p is None or not os.path.exists(p): return self.json(404, {"ok": False, "error": "not found"})
            st = os.stat(p); d = os.path.isdir(p)
            return self.json(200, {"ok": True, "id": i, "isDir": d, "size": 0 if d else st.st_size, "mtime": st.st_mtime})
        if u.path == "/file" and p is not None and os.path.isfile(p):
            data = open(p, "rb").read(); rng = self.headers.get("Range")
            if not rng: return self.reply(200, data, "application/octet-stream")
            a, b = rng.split("=")[1].split("-"); start = int(a); end = min(int(b), len(data) - 1)
            if start >= len(data):
                return self.reply(416, b"", "text/plain", [("Content-Range", "bytes */%d" % len(data))])
            return self.reply(206, data[start:end + 1], "application/octet-stream",
                              [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))])
        self.reply(404, b"Unknown endpoint", "text/plain; charset=utf-8")
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class VfsServer {
 public:
  VfsServer(const TempDir& dir, const std::string& root, const std::string& auth = "")
      : script_(dir / "vfs_server.py"), log_(dir / "requests.log") {
    writeFile(script_, SERVER_SCRIPT);
    writeFile(log_, "");
    std::vector<std::string> argv{"/usr/bin/python3", script_, root, log_};
    if (!auth.empty()) argv.push_back(auth);
    process_ = std::make_unique<BackgroundProcess>(argv);
    port_ = process_->firstLine();
  }
  std::string uri(const std::string& credentials = "") const {
    return "vfs://" + credentials + "127.0.0.1:" + port_;
  }
  // Logged request lines, oldest first.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::readFile(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void stop() { process_->stop(); }

 private:
  std::string script_, log_, port_;
  std::unique_ptr<BackgroundProcess> process_;
};

class HTTPFileSystemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback only: no proxy may sit between the client and the test server.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  void SetUp() override {
    ::unsetenv("OVD_VFS_AUTH_PASSWORD");
    ::unsetenv("OVD_VFS_AUTH_USER");
    writeFile(dir / "shared/big.bin", big);
    writeFile(dir / "shared/docs/readme.txt", "read me");
    writeFile(dir / "shared/docs/trace.log", "excluded");
    writeFile(dir / "shared/docs/deep/leaf.txt", "leaf");
    writeFile(dir / "shared/zeta/z.txt", "z");
  }
  TempDir dir;
  const std::string big = testing::randomBytes(2621440, 7);  // 2.5 MiB
};

TEST_F(HTTPFileSystemTest, WalksDepthFirstAndFillsTheStatCache) {
  VfsServer server(dir, dir / "shared");
  HTTPFileSystem fs(server.uri(), 5.0, ExcludeFilter("*.log"));
  EXPECT_EQ(fs.rootName(), "shared");
  EXPECT_TRUE(fs.rootIsDir());
  EXPECT_EQ(fs.rootPath(), "/");

  auto entries = collectWalk(*fs.walk("/"));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].dirPath, "/");
  EXPECT_EQ(entries[0].dirNames, (std::vector<std::string>{"docs", "zeta"}));
  EXPECT_EQ(entries[0].fileNames, std::vector<std::string>{"big.bin"});
  // The most recently listed sub-directory is walked next.
  EXPECT_EQ(entries[1].dirPath, "/zeta");
  EXPECT_EQ(entries[2].dirPath, "/docs");
  EXPECT_EQ(entries[2].fileNames, std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(entries[3].dirPath, "/docs/deep");

  const size_t before = server.requests().size();
  EXPECT_EQ(before, 5u);  // /meta and one listing per directory
  EXPECT_EQ(fs.getSize("/docs/deep/leaf.txt"), 4u);
  EXPECT_TRUE(fs.isDir("docs"));
  EXPECT_TRUE(fs.isFile("/big.bin"));
  EXPECT_EQ(server.requests().size(), before);  // answered from the cache

  // One connection served every request.
  std::set<std::string> ports;
  for (const auto& line : server.requests()) {
    ports.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_NE(line.find(" keep-alive "), std::string::npos) << line;
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HTTPFileSystemTest, ReadsInRangesAndSeeksLazily) {
  VfsServer server(dir, dir / "shared");
  HTTPFileSystem fs(server.uri());
  auto stream = fs.open("/big.bin");
  EXPECT_EQ(stream->seek(0), 0u);  // the current position: nothing is sent
  std::string got(big.size(), '\0');
  size_t total = 0;
  while (size_t n = stream->read(got.data() + total, std::min<size_t>(262144, got.size() - total)))
    total += n;
  EXPECT_EQ(total, big.size());
  EXPECT_TRUE(got == big);
  char extra;
  EXPECT_EQ(stream->read(&extra, 1), 0u);

  std::vector<std::string> ranges;
  for (const auto& line : server.requests()) {
    if (line.rfind("/file ", 0) == 0) ranges.push_back(line.substr(0, line.find(" keep-alive")));
  }
  const std::string id = ranges.empty() ? "" : ranges[0].substr(6, ranges[0].find(' ', 6) - 6);
  EXPECT_EQ(ranges, (std::vector<std::string>{"/file " + id + " bytes=0-1048575",
                                              "/file " + id + " bytes=1048576-2097151",
                                              "/file " + id + " bytes=2097152-2621439"}));

  // A seek elsewhere opens a range there; a read past the end asks for nothing.
  const size_t before = server.requests().size();
  EXPECT_EQ(stream->seek(-10, ByteStream::Whence::END), big.size() - 10);
  char tail[32];
  EXPECT_EQ(std::string(tail, stream->read(tail, sizeof tail)), big.substr(big.size() - 10));
  EXPECT_EQ(server.requests().size(), before + 1);
  EXPECT_NE(server.requests().back().find("bytes=2621430-2621439"), std::string::npos);
}

TEST_F(HTTPFileSystemTest, FileReaderOverRemoteFileFromAnOffset) {
  VfsServer server(dir, dir / "shared");
  auto fs = std::make_shared<HTTPFileSystem>(server.uri());
  FileSourceReader reader("/big.bin", {}, fs);
  EXPECT_EQ(reader.size(), big.size());
  EXPECT_EQ(reader.contentName(), "shared");  // the file system's root name
  EXPECT_EQ(reader.directory(), "/");
  auto stream = reader.iterChunks(100000, 1500000);
  EXPECT_TRUE(readAll(*stream) == big.substr(1500000));

  // The remote file shrinks after its size was announced: the read fails.
  writeFile(dir / "shared/big.bin", big.substr(0, 1000));
  auto shrunk = reader.iterChunks(262144, 0);
  EXPECT_THROW(readAll(*shrunk), ContentError);
}

TEST_F(HTTPFileSystemTest, MissingPathsRequestRulesAndBrokenConnections) {
  VfsServer server(dir, dir / "shared");
  HTTPFileSystem fs(server.uri());
  EXPECT_FALSE(fs.exists("/docs/none.txt"));
  EXPECT_FALSE(fs.isFile("/no/such/dir"));
  try {
    fs.stat("/docs/none.txt");
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Remote path not found: /docs/none.txt");
  }
  EXPECT_THROW(fs.open("/docs"), IsADirectoryError);
  EXPECT_FALSE(fs.realPath("/big.bin").has_value());
  EXPECT_EQ(fs.normPath(" docs//deep/ "), "/docs/deep");
  EXPECT_EQ(fs.normPath("."), "/");
  EXPECT_EQ(fs.joinPath("/docs", "deep"), "/docs/deep");
  EXPECT_EQ(fs.dirName("/docs"), "/");

  {
    // While a range is open on this thread, other requests on it are refused.
    auto stream = fs.open("/big.bin");
    try {
      fs.stat("/zeta/z.txt");
      FAIL();
    } catch (const ContentError& e) {
      EXPECT_STREQ(e.what(), "Cannot issue request while file stream is active");
    }
  }
  EXPECT_EQ(fs.getSize("/zeta/z.txt"), 1u);

  server.stop();
  try {
    fs.stat("/docs/readme.txt");
    FAIL();
  } catch (const ContentError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("HTTP request failed: ", 0), 0u) << e.what();
  }
}

TEST_F(HTTPFileSystemTest, UrisAndCredentials) {
  for (const char* bad :
       {"vfs://127.0.0.1", "vfs://:8080", "vfs://host:99999", "ftp://host:21", "host:port"}) {
    try {
      HTTPFileSystem fs(bad);
      FAIL() << bad;
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid vfs URI: ") + bad);
    }
  }
  try {
    HTTPFileSystem fs("vfs://alice:s3cret@127.0.0.1");
    FAIL();
  } catch (const InvalidArgumentError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }

  VfsServer server(dir, dir / "shared", "alice:s3cret");
  try {
    HTTPFileSystem fs(server.uri());
    FAIL();
  } catch (const ContentError& e) {
    EXPECT_STREQ(e.what(), "HTTP 401 for /meta");
  }
  EXPECT_EQ(HTTPFileSystem(server.uri("alice:s3cret@")).rootName(), "shared");
  ::setenv("OVD_VFS_AUTH_PASSWORD", "s3cret", 1);
  ::setenv("OVD_VFS_AUTH_USER", "alice", 1);
  EXPECT_EQ(HTTPFileSystem(server.uri()).getSize("/docs/readme.txt"), 7u);
}

TEST_F(HTTPFileSystemTest, SingleFileShare) {
  VfsServer server(dir, dir / "shared/docs/readme.txt");
  auto fs = std::make_shared<HTTPFileSystem>("http://127.0.0.1:" + server.uri().substr(16));
  EXPECT_FALSE(fs->rootIsDir());
  EXPECT_EQ(fs->rootName(), "readme.txt");
  FileSourceReader reader(fs->rootPath(), {}, fs);
  EXPECT_EQ(reader.contentName(), "readme.txt");
  EXPECT_EQ(readAll(*reader.iterChunks(3)), "read me");
}

}  // namespace
}  // namespace ovd::content
