// Test helpers for dialers, TLS and the race: child proxy processes,
// a scripted dialer, a gate that holds probes, and a throw-away CA.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/tunnel_dialer.h"
#include "tunnel/tunnel_test_support.h"

namespace ovd::tunnel::testing {

// A program started with an argument vector (no shell), stopped by its
// process id when the object goes away. Its output goes to `logFile`.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& logFile) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  ~ChildProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline bool programAvailable(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Waits until something accepts connections on 127.0.0.1:port.
inline void waitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      int fd = connectTo("127.0.0.1", port);
      ::close(fd);
      return;
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("nothing listens on port " + std::to_string(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// A fresh temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovd-tunnel-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Holds probes until opened; opening releases every waiter for good.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable opened_;
  bool open_ = false;
};

// A dialer whose latency probes follow a script per host: a latency, an
// unreachable host, a wait at the gate first, or an error of another kind.
class ScriptedDialer : public TunnelDialer {
 public:
  struct Probe {
    std::optional<double> latency;  // absent: unreachable
    bool held = false;              // wait at the gate before answering
    bool logicError = false;        // throw std::logic_error instead
  };

  explicit ScriptedDialer(std::map<std::string, Probe> script, bool boreIsFallback = false)
      : script_(std::move(script)), gate_(std::make_shared<Gate>()) {
    if (boreIsFallback) fallbackTunnelTypes_.insert("bore");
  }

  TcpSocket dial(const std::string&, int, std::chrono::milliseconds) const override {
    throw std::logic_error("not used");
  }
  void openStream(EventLoop&, const std::string&, int, std::shared_ptr<TunnelSSLContext::Context>,
                  const std::string&, std::chrono::milliseconds, StreamCallback) const override {
    throw std::logic_error("not used");
  }
  std::optional<double> measureLatency(const std::string& host, int,
                                       std::chrono::milliseconds) const override {
    {
      std::lock_guard lock(mutex_);
      probed_.push_back(host);
    }
    Probe probe = script_.at(host);
    if (probe.held) gate_->wait();
    if (probe.logicError) throw std::logic_error("probe bug for " + host);
    return probe.latency;
  }

  std::vector<std::string> probed() const {
    std::lock_guard lock(mutex_);
    return probed_;
  }
  Gate& gate() const { return *gate_; }

 private:
  std::map<std::string, Probe> script_;
  std::shared_ptr<Gate> gate_;
  mutable std::mutex mutex_;  // guards probed_
  mutable std::vector<std::string> probed_;
};

// ---- certificates ----

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

struct Identity {
  PKey key{nullptr, EVP_PKEY_free};
  Cert cert{nullptr, X509_free};
};

inline std::string toPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// A certificate for `commonName`, signed by `issuer` (self-signed without
// one); a CA when `isCA`, else a server certificate for `altNames`
// ("DNS:localhost,IP:127.0.0.1").
inline Identity makeIdentity(const std::string& commonName, const Identity* issuer, bool isCA,
                             const std::string& altNames = "") {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509_set_version(id.cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert.get()), isCA ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(id.cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert.get()), 86400);
  X509_set_pubkey(id.cert.get(), id.key.get());
  X509_NAME* name = X509_get_subject_name(id.cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(id.cert.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : id.cert.get(), id.cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(id.cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (isCA) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, altNames);
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(id.cert.get(), issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

}  // namespace ovd::tunnel::testing
