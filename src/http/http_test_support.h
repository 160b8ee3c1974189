// Helpers for the HTTP layer's unit tests: temporary folders, a server on a
// loopback port running on its own thread, a raw socket client, and child
// processes (curl, python3) started with posix_spawn and an argument vector.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.h"

// Declared by hand for posix_spawn, so the child inherits the test's environment.
extern char** environ;

namespace ovd::http::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed with its contents on
// destruction; removal errors are ignored.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the created path afterwards.
    std::string pattern = (fs::temp_directory_path() / "ovd-http-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The same seed always yields the same bytes, each taking the low 8 bits of the generator's
// output.
inline std::string randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Creates parent folders and truncates, so rewriting a path shrinks the file, as the short-file
// test relies on.
inline void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// exitCode stays -1 when the child did not exit normally, for example on a signal.
struct ProcessResult {
  int exitCode = -1;
  std::string out;
};

// Runs a program to its end; captures standard output (standard error goes
// to the test's own).
inline ProcessResult runProcess(const std::vector<std::string>& argv) {
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 below gives the child a stdout
  // without that flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a full path, as curl() and python() give.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ProcessResult result;
  char buffer[65536];
  ssize_t n;
  // The parent closed its write end above, so the read returns 0 once the child exits and its copy
  // is closed.
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    result.out.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reaping after draining the pipe avoids a child blocked on a full pipe.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// curl against loopback only, never through a proxy.
inline ProcessResult curl(std::vector<std::string> args) {
  // "--noproxy *" bypasses any proxy for every host. "--max-time 20" keeps a stuck transfer from
  // hanging the test.
  std::vector<std::string> argv{"/usr/bin/curl", "--silent", "--show-error", "--noproxy", "*",
                                "--max-time",    "20"};
  for (auto& a : args) argv.push_back(std::move(a));
  return runProcess(argv);
}

inline ProcessResult python(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  for (auto& a : args) argv.push_back(std::move(a));
  return runProcess(argv);
}

// A connected loopback TCP pair: {accepted server side, client side}.
inline std::pair<int, int> tcpPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the value-initialised address, so the kernel picks a free one and
  // getsockname reads it back for connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("listen");
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  // connect() completes against the listen backlog before accept4 runs, so the single thread does
  // not deadlock.
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {server, client};
}

// An HTTPServer on 127.0.0.1 serving on a thread of its own.
class RunningServer {
 public:
  // The server starts serving on its thread as soon as it is built.
  RunningServer(ServerOptions options, RequestHandler handler)
      : server_(std::make_unique<HTTPServer>(std::move(options), std::move(handler))) {
    start();
  }
  RunningServer(ServerOptions options, ConnectionHandlerFactory factory)
      : server_(std::make_unique<HTTPServer>(std::move(options), std::move(factory))) {
    start();
  }
  explicit RunningServer(RequestHandler handler) : RunningServer(ServerOptions{}, std::move(handler)) {}
  ~RunningServer() { stop(); }

  void stop() {
    // Resetting `server_` makes a second call, such as the destructor's after an explicit stop,
    // return at once.
    if (!server_) return;
    // shutdown makes serveForever return so the join can finish; the server is closed only after
    // its thread is gone.
    server_->shutdown();
    if (thread_.joinable()) thread_.join();
    server_->close();
    server_.reset();
  }
  HTTPServer& server() { return *server_; }
  uint16_t port() const { return server_->port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

 private:
  void start() {
    thread_ = std::thread([this] { server_->serveForever(); });
  }
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
};

// A parsed answer as it came over the wire.
struct RawResponse {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  bool complete = false;  // the body's framing was satisfied

  // Case-insensitive lookup of the first field with that name. A missing field also returns an
  // empty string, so use hasHeader to tell the two apart.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          }))
        return v;
    }
    return {};
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          }))
        return true;
    }
    return false;
  }
};

// A plain TCP client for requests no ordinary client would send.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server closed or reset the connection.
  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The bytes of the first read within `timeout`; empty when none came.
  // `closed` tells whether the server ended the connection.
  std::string receive(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    // At most one recv per call. The bytes are also appended to `buffered_`, so readResponse can
    // parse data that receive() returned earlier.
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (closed) *closed = false;
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or poll error ends the call with nothing read.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly close and below 0 an error; both count as closed.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
      buffered_.append(buf, static_cast<size_t>(n));
      break;
    }
    return out;
  }

  // Whether the server has closed the connection within `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout) {
    bool closed = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls in 50ms steps until the peer closes or time runs out; bytes received meanwhile still
    // go into the buffer.
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      receive(std::chrono::milliseconds(50), &closed);
    }
    return closed;
  }

  // Reads one answer (status line, fields, body by its framing). For a HEAD
  // request pass `head` so that no body is expected.
  RawResponse readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head = false) {
    RawResponse r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Returns false once the deadline has passed or a read brought nothing, whether from time-out
    // or close.
    auto fill = [&]() {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string got = receive(left);
      return !got.empty();
    };
    size_t end;
    // The header block ends at the first blank line; bytes after it stay buffered for the body.
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    std::string block = buffered_.substr(0, end);
    buffered_.erase(0, end + 4);
    std::istringstream lines(block);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.statusLine = line;
    // In "HTTP/1.1 206 Partial Content" the three status digits start at offset 9.
    if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    // HEAD answers, 1xx, 204 and 304 have no body, whatever their fields announce.
    if (head || r.status == 204 || r.status == 304 || r.status < 200) {
      r.complete = true;
      return r;
    }
    if (r.hasHeader("Content-Length")) {
      size_t length = std::stoull(r.header("Content-Length"));
      while (buffered_.size() < length) {
        if (!fill()) break;
      }
      size_t take = std::min(length, buffered_.size());
      r.body = buffered_.substr(0, take);
      buffered_.erase(0, take);
      // A body cut short, for example 600 of 1000 bytes, is returned with `complete` false.
      r.complete = take == length;
      return r;
    }
    if (r.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t lineEnd;
        while ((lineEnd = buffered_.find("\r\n")) == std::string::npos) {
          if (!fill()) return r;
        }
        // Each chunk starts with its size in hex, for example "40" for 64 bytes.
        size_t size = std::stoull(buffered_.substr(0, lineEnd), nullptr, 16);
        // Waits for the size line, its CRLF, the data and the CRLF after the data before taking
        // the chunk.
        while (buffered_.size() < lineEnd + 2 + size + 2) {
          if (!fill()) return r;
        }
        r.body += buffered_.substr(lineEnd + 2, size);
        buffered_.erase(0, lineEnd + 2 + size + 2);
        // The zero-size chunk ends the body.
        if (size == 0) {
          r.complete = true;
          return r;
        }
      }
    }
    // Without Content-Length or chunking, the body runs until the server closes or the time-out
    // ends the reads.
    while (fill()) {
    }
    r.body = buffered_;
    buffered_.clear();
    r.complete = true;
    return r;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  // Received bytes not yet consumed. They persist across calls, so a following answer on the same
  // connection starts where the last one stopped.
  std::string buffered_;
};

}  // namespace ovd::http::testing
