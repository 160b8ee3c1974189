// The tunnel runner: makes the loopback share server reachable under a base
// URL. It resolves a tunnel candidate, builds the matching client, runs it on
// a thread of its own (AsyncTunnelThread) and hands the base URL back; stop()
// tears it down. One runner serves one share, one collection server or the
// daemon's shared server; share links are the base URL followed by the uid.
//
// Events: tunnelStarting (tunnelType, proxyInfo) before the client is built,
// then tunnelCreated (tunnelType, domain, tunnelLink, proxyInfo) or exactly
// one tunnelFailed (tunnelType, error, willRetry = false, retryCount = 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/network_policy.h"
#include "tunnel/tunnel_candidate.h"
#include "tunnel/tunnel_client.h"
#include "tunnel/tunnel_dialer.h"
#include "tunnel/tunnel_thread.h"
#include "util/proxy.h"

namespace ovd::tunnel {

// Where a started tunnel is reachable.
struct TunnelAddress {
  std::string domain;  // the link's host, with ":port" when the link has one
  std::string link;    // the base URL, always ending in "/"
};

class TunnelRunner {
 public:
  // How long start() waits for the tunnel thread's first result.
  static constexpr std::chrono::seconds START_TIMEOUT{120};
  // How long stop() waits for the tunnel thread to end.
  static constexpr std::chrono::seconds STOP_TIMEOUT{5};

  // `fileSize`: bytes shared (a relay resolver may use it); `proxyConfig`:
  // the proxy every relay connection goes through. Nothing is resolved or
  // started yet.
  explicit TunnelRunner(int64_t fileSize = 0, std::optional<util::ProxyConfig> proxyConfig = std::nullopt);
  // Calls stop().
  virtual ~TunnelRunner();
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  int64_t fileSize() const { return fileSize_; }
  const std::optional<util::ProxyConfig>& proxyConfig() const { return proxyConfig_; }
  // Null, or one of "bore", "web", "loopback", "lan"; set before the first start.
  const std::optional<std::string>& forcedTunnelType() const { return forcedTunnelType_; }
  void setForcedTunnelType(std::optional<std::string> type) { forcedTunnelType_ = std::move(type); }

  // Chooses the candidate: the baseline resolver with the forced type,
  // racing through dialer(). Called once, by resolvedCandidate().
  virtual std::shared_ptr<TunnelCandidate> resolveTunnel();
  // The dialer every relay connection and probe of this runner goes
  // through: the one for `proxyConfig` (see dialerForProxy), built on first
  // use and kept. Throws std::invalid_argument for a proxy tunnels cannot use.
  virtual std::shared_ptr<const TunnelDialer> dialer() const;
  // The resolved candidate, resolving it on first use; kept for the runner's life.
  std::shared_ptr<TunnelCandidate> resolvedCandidate();
  // True when no type is forced or the candidate's resolved type is the forced one.
  bool matchesForcedType(const TunnelCandidate& candidate) const;
  // "default" for every built-in tunnel.
  virtual std::string getTunnelType() const;
  // The resolved candidate's: false only for web.
  bool reusableAcrossShares();
  // The resolved candidate's type: "bore", "web", "lan" or "loopback".
  std::string resolvedType();
  // Empty (no override) until a client was built; then the candidate's policy
  // for it (the LAN tunnel's direct policy, which needs a connected client).
  config::NetworkPolicy networkPolicy() const;
  // The proxy relay connections go through, for display: dialer()'s
  // "{scheme}://[{user}@]{host}:{port}", never the password; absent when they
  // go direct. Throws std::invalid_argument for an HTTPS (TLS-to-proxy)
  // proxy, which tunnels cannot use.
  virtual std::optional<std::string> getProxyInfo() const;
  // The client for the resolved candidate, serving 127.0.0.1:`port`. Relay
  // candidates throw core::TunnelUnavailableError in this build.
  virtual std::shared_ptr<TunnelClient> createClient(int port, const std::string& uid);
  // A new AsyncTunnelThread over a new result queue; not started.
  virtual std::pair<std::shared_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> createTunnelThread(
      std::shared_ptr<TunnelClient> client);

  // Starts the tunnel for the share server on 127.0.0.1:`port` and waits (at
  // most START_TIMEOUT, Ctrl+C ends the wait) for its base URL. Throws
  // std::runtime_error "Tunnel already started" while a tunnel runs,
  // core::TunnelUnavailableError ("Tunnel server timeout", "Tunnel connection
  // failed", or the thread's error), or whatever building the client threw;
  // every failure fires tunnelFailed once and leaves the runner stopped.
  TunnelAddress start(int port, const std::string& uid);
  // Ends the tunnel thread (waiting at most STOP_TIMEOUT) and forgets it.
  // Idempotent; never throws. The resolved candidate is kept.
  void stop();

  // The client built by the last start, or null.
  std::shared_ptr<TunnelClient> client() const;
  // Replaces START_TIMEOUT (tests).
  void setStartTimeout(std::chrono::milliseconds timeout) { startTimeout_ = timeout; }

 private:
  std::optional<TunnelResult> waitForResult(TunnelResultQueue& queue) const;

  int64_t fileSize_;
  std::optional<util::ProxyConfig> proxyConfig_;
  std::optional<std::string> forcedTunnelType_;
  std::chrono::milliseconds startTimeout_{START_TIMEOUT};

  mutable std::mutex stateMutex_;  // guards candidate_ and client_
  std::shared_ptr<TunnelCandidate> candidate_;
  std::shared_ptr<TunnelClient> client_;

  mutable std::mutex dialerMutex_;  // guards dialer_
  mutable std::shared_ptr<const TunnelDialer> dialer_;

  std::mutex threadMutex_;  // guards tunnelThread_ and starting_
  std::shared_ptr<TunnelThread> tunnelThread_;
  bool starting_ = false;
};

// Builds the runner for a share: the service-backed runner
// (EnhancedTunnelRunner) when the API or Features add-on is loaded, else the
// base runner. A layer that fails to build is reported to `onTunnelError`
// when given (the runner falls back to the layers built so far), else thrown.
std::unique_ptr<TunnelRunner> createTunnelRunner(
    int64_t fileSize, std::optional<util::ProxyConfig> proxyConfig,
    const std::function<void(const std::exception&)>& onTunnelError = nullptr);

}  // namespace ovd::tunnel
