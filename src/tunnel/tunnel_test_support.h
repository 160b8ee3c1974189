// Test helpers of the tunnel tests: environment scopes, an event recorder,
// loopback TCP peers and network namespaces.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/service_endpoints.h"
#include "core/event_service.h"
#include "core/ovd_event.h"

extern char** environ;

namespace ovd::tunnel::testing {

using namespace std::chrono_literals;

// Sets (or, with nullopt, unsets) environment variables for a scope and
// recomputes the service endpoints, restoring both at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
    config::loadServiceEndpoints();
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    config::loadServiceEndpoints();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Clean slate for every test program: no proxies from the machine, the
// tunnel variables unset, the event catalogue registered.
class TunnelTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "OVD_TUNNEL_DOMAIN",
                          "OVD_LAN_HOST", "OVD_TUNNEL_SOCKS5", "TUNNEL_TOKEN_SERVER_URL", "FILESHARE_TEST",
                          "OVD_SERVICE_DOMAIN", "BUILTIN_TUNNELS"})
      ::unsetenv(v);
    ::signal(SIGPIPE, SIG_IGN);
    config::loadServiceEndpoints();
    core::registerOvdEvents();
  }
};

// Records the tunnel events in the order they fire.
class TunnelEventRecorder {
 public:
  struct Record {
    std::string key;
    core::Payload payload;
  };

  TunnelEventRecorder() {
    for (const core::Event* event :
         {&core::OvdEvent::tunnelStarting, &core::OvdEvent::tunnelCreated, &core::OvdEvent::tunnelFailed}) {
      auto observer = core::makeObserver([this, key = event->key()](const core::Payload& payload) {
        std::lock_guard lock(mutex_);
        records_.push_back({key, payload});
      });
      event->subscribe(observer);
      subscriptions_.emplace_back(event, observer);
    }
  }
  ~TunnelEventRecorder() {
    for (auto& [event, observer] : subscriptions_) event->unsubscribe(observer);
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.key);
    return out;
  }

 private:
  mutable std::mutex mutex_;  // guards records_
  std::vector<Record> records_;
  std::vector<std::pair<const core::Event*, core::Observer>> subscriptions_;
};

// ---- sockets ----

inline sockaddr_in socketAddress(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    throw std::runtime_error("bad address " + host);
  return address;
}

inline int localPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 (of the calling thread's network namespace) where
// nothing listens: bound once to learn it, then released.
inline int unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = socketAddress("127.0.0.1", 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("bind");
  int port = localPortOf(fd);
  ::close(fd);
  return port;
}

inline int connectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = socketAddress(host, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(error));
  }
  return fd;
}

inline void sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Waits for input for at most `timeout`; then recv(): the byte count, 0 at
// the end of the stream, -errno on errors, -ETIMEDOUT when nothing came.
inline long recvWithin(int fd, char* buffer, size_t size, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready == 0) return -ETIMEDOUT;
  ssize_t n = ::recv(fd, buffer, size, 0);
  return n < 0 ? -errno : n;
}

// Reads exactly `size` bytes (each read waiting at most `timeout`).
inline std::string recvExactly(int fd, size_t size, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  out.resize(size);
  size_t have = 0;
  while (have < size) {
    long n = recvWithin(fd, out.data() + have, size - have, timeout);
    if (n <= 0)
      throw std::runtime_error("recv ended after " + std::to_string(have) + " bytes: " + std::to_string(n));
    have += static_cast<size_t>(n);
  }
  return out;
}

// A TCP server (in the network namespace of the creating thread) running
// `handler` on a thread per connection.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;

  TcpServer(const std::string& host, int port, Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = socketAddress(host, port);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0) {
      ::close(listenFd_);
      throw std::runtime_error("test server cannot listen on " + host + ":" + std::to_string(port));
    }
    port_ = localPortOf(listenFd_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpServer() {
    stop_ = true;
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        try {
          handler_(fd);
        } catch (...) {
        }
        {
          std::lock_guard lock(mutex_);
          std::erase(open_, fd);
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
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

// Echoes every byte back until the peer ends its stream.
inline void echo(int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    sendAll(fd, buffer, static_cast<size_t>(n));
  }
}

// ---- network namespaces ----

// Runs a program with an argument vector (no shell); its exit status, or -1.
inline int runCommand(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void mustRun(const std::vector<std::string>& arguments) {
  if (runCommand(arguments) != 0) {
    std::string line;
    for (const auto& a : arguments) line += a + " ";
    throw std::runtime_error("command failed: " + line);
  }
}

// Namespaces need root and the ip tool's netns support.
inline bool networkNamespacesAvailable() {
  return ::geteuid() == 0 && runCommand({"ip", "netns", "list"}) == 0;
}

// A thread that lives in a named network namespace and runs the tasks given
// to run() one after another; sockets and threads it creates belong there.
class NamespaceThread {
 public:
  explicit NamespaceThread(const std::string& name) {
    std::promise<void> entered;
    auto ready = entered.get_future();
    thread_ = std::thread([this, name, &entered] {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        entered.set_exception(std::make_exception_ptr(std::runtime_error("cannot enter namespace " + name)));
        return;
      }
      entered.set_value();
      loop();
    });
    try {
      ready.get();
    } catch (...) {
      thread_.join();
      throw;
    }
  }
  ~NamespaceThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Runs `f` on the namespace's thread and returns its result (or rethrows).
  template <class F>
  auto run(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([task] { (*task)(); });
    }
    changed_.notify_all();
    return future.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return done_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
      }
      task();
    }
  }

  std::thread thread_;
  std::mutex mutex_;  // guards tasks_ and done_
  std::condition_variable changed_;
  std::vector<std::function<void()>> tasks_;
  bool done_ = false;
};

// Two namespaces joined by a veth pair, each side with its own address and
// no default route, plus a third namespace with nothing but loopback. Every
// name carries the process id; the destructor deletes all of them.
class NamespaceNetwork {
 public:
  static constexpr const char* ADDRESS_A = "10.213.7.1";
  static constexpr const char* ADDRESS_B = "10.213.7.2";

  NamespaceNetwork() {
    std::string id = std::to_string(::getpid());
    a = "ovdtun-" + id + "-a";
    b = "ovdtun-" + id + "-b";
    bare = "ovdtun-" + id + "-c";
    vethA = "ovt" + id.substr(id.size() > 8 ? id.size() - 8 : 0) + "a";
    vethB = vethA.substr(0, vethA.size() - 1) + "b";
    try {
      for (const auto& ns : {a, b, bare}) {
        mustRun({"ip", "netns", "add", ns});
        created_.push_back(ns);
        mustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
      }
      mustRun({"ip", "-n", a, "link", "add", vethA, "type", "veth", "peer", "name", vethB, "netns", b});
      mustRun({"ip", "-n", a, "addr", "add", std::string(ADDRESS_A) + "/24", "dev", vethA});
      mustRun({"ip", "-n", b, "addr", "add", std::string(ADDRESS_B) + "/24", "dev", vethB});
      mustRun({"ip", "-n", a, "link", "set", vethA, "up"});
      mustRun({"ip", "-n", b, "link", "set", vethB, "up"});
    } catch (...) {
      removeAll();
      throw;
    }
  }
  ~NamespaceNetwork() { removeAll(); }
  NamespaceNetwork(const NamespaceNetwork&) = delete;
  NamespaceNetwork& operator=(const NamespaceNetwork&) = delete;

  std::string a, b, bare, vethA, vethB;

 private:
  void removeAll() {
    // Deleting a namespace also deletes the veth end inside it, and with it the pair.
    for (const auto& ns : created_) runCommand({"ip", "netns", "del", ns});
    created_.clear();
  }
  std::vector<std::string> created_;
};

}  // namespace ovd::tunnel::testing
