/*
 * Makes a local share server reachable under a base URL. resolvedCandidate() picks a candidate
 * once and keeps it for the runner's life. createClient() checks that a relay answers, fetches its
 * token, and builds the client. start() runs that client on an AsyncTunnelThread and waits for its
 * first result. stop() kills the thread and joins it. stateMutex_ guards the candidate and client,
 * dialerMutex_ guards the lazily built dialer, and threadMutex_ guards the running thread and the
 * starting_ flag, so readers such as client() and networkPolicy() can run while start() is
 * working.
 */
#include "tunnel/tunnel_runner.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "config/settings.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "tunnel/enhanced_tunnel_runner.h"
#include "core/text.h"
#include "tunnel/tunnel_token.h"
#include "util/http_session.h"
#include "util/url.h"

namespace ovd::tunnel {

namespace {

// How often the wait for the tunnel's first result looks for Ctrl+C.
constexpr std::chrono::milliseconds INTERRUPT_POLL{100};
// How long a relay has to answer the reachability probe.
constexpr std::chrono::milliseconds REACHABILITY_TIMEOUT{5000};

// A function-local static, created once on first use, so every call shares one logger.
core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel");
  return logger;
}

// An absent text becomes a null Value, which is why event payloads carry a null proxyInfo when
// relay connections go direct.
core::Value nullable(const std::optional<std::string>& text) {
  return text ? core::Value(*text) : core::Value();
}

}  // namespace

TunnelRunner::TunnelRunner(int64_t fileSize, std::optional<util::ProxyConfig> proxyConfig)
    : fileSize_(fileSize), proxyConfig_(std::move(proxyConfig)) {}

TunnelRunner::~TunnelRunner() { stop(); }

std::shared_ptr<TunnelCandidate> TunnelRunner::resolveTunnel() {
  // The dialer is passed as a lambda, so the resolver builds it only if it needs one.
  return resolveTunnelCandidate(60.0, forcedTunnelType_, [this] { return dialer(); });
}

std::shared_ptr<const TunnelDialer> TunnelRunner::dialer() const {
  std::lock_guard lock(dialerMutex_);
  // If dialerForProxy throws, dialer_ stays null and the next call tries again. Once built, every
  // caller gets the same shared dialer.
  if (!dialer_) dialer_ = dialerForProxy(proxyConfig_);
  return dialer_;
}

std::shared_ptr<TunnelCandidate> TunnelRunner::resolvedCandidate() {
  {
    std::lock_guard lock(stateMutex_);
    if (candidate_) return candidate_;
  }
  // Resolution runs without the lock, so a slow race does not block client() or networkPolicy().
  // If two callers race here, both resolve, but only the first stored result is kept and returned
  // to both.
  std::shared_ptr<TunnelCandidate> resolved = resolveTunnel();
  std::lock_guard lock(stateMutex_);
  if (!candidate_) candidate_ = std::move(resolved);
  return candidate_;
}

bool TunnelRunner::matchesForcedType(const TunnelCandidate& candidate) const {
  // With no forced type, every candidate matches.
  return !forcedTunnelType_ || candidate.resolvedType() == *forcedTunnelType_;
}

// This is the tunnelType value in every event payload; a subclass can override it.
std::string TunnelRunner::getTunnelType() const { return "default"; }

bool TunnelRunner::reusableAcrossShares() { return resolvedCandidate()->reusableAcrossShares(); }

std::string TunnelRunner::resolvedType() { return resolvedCandidate()->resolvedType(); }

config::NetworkPolicy TunnelRunner::networkPolicy() const {
  std::shared_ptr<TunnelCandidate> candidate;
  std::shared_ptr<TunnelClient> client;
  {
    std::lock_guard lock(stateMutex_);
    candidate = candidate_;
    client = client_;
  }
  // The copies are taken under the lock and used after it, so resolveNetworkPolicy runs without
  // holding stateMutex_. It may still throw, for example for a LAN client with no resolved host.
  if (!candidate || !client) return {};
  return candidate->resolveNetworkPolicy(*client);
}

std::optional<std::string> TunnelRunner::getProxyInfo() const { return dialer()->displayURL(); }

std::shared_ptr<TunnelClient> TunnelRunner::createClient(int port, const std::string& uid) {
  std::shared_ptr<TunnelCandidate> candidate = resolvedCandidate();
  std::string domain = candidate->domain;
  if (candidate->requiresNetworkSetup()) {
    // A relay must answer before a client is built for it; a token server
    // that is itself a relay stands in for that check.
    auto tokenServer = core::getEnv("TUNNEL_TOKEN_SERVER_URL");
    // The probe is skipped only when TUNNEL_TOKEN_SERVER_URL is set and names a relay.
    if (!(tokenServer && namesTunnelRelay(*tokenServer))) {
      try {
        util::HTTPSession session;
        if (proxyConfig_) session.setProxy(proxyConfig_);
        util::RequestOptions probe;
        probe.totalTimeout = REACHABILITY_TIMEOUT;
        probe.maxBodySize = 1024 * 1024;
        session.request("GET", "https://" + domain + "/", std::move(probe));
      } catch (const core::UserInterrupt&) {
        throw;
      } catch (const std::exception& e) {
        log().warning("Failed to verify tunnel server reachability: {}", e.what());
        throw core::TunnelUnavailableError("Cannot connect to tunnel server");
      }
    }
    // A token is fetched only when the secret is absent or empty. Local candidates never reach
    // this point, because they do not need network setup.
    if (!candidate->secret || candidate->secret->empty()) candidate->secret = fetchTunnelToken(domain);
  }
  // The lambda holds its own copy of the domain, so the client can fetch a fresh token later on
  // its own.
  return candidate->createClient(
      port, uid, [domain] { return fetchTunnelToken(domain); }, proxyConfig_);
}

std::pair<std::shared_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> TunnelRunner::createTunnelThread(
    std::shared_ptr<TunnelClient> client) {
  auto queue = std::make_shared<TunnelResultQueue>();
  return {std::make_shared<AsyncTunnelThread>(std::move(client), queue), queue};
}

std::optional<TunnelResult> TunnelRunner::waitForResult(TunnelResultQueue& queue) const {
  // The deadline is fixed once. Example: with a 300 ms timeout the loop waits at most three 100 ms
  // slices, checking for Ctrl+C before each one. A zero timeout returns nullopt after one
  // interrupt check.
  auto deadline = std::chrono::steady_clock::now() + startTimeout_;
  for (;;) {
    core::throwIfInterrupted();
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    if (auto result = queue.get(std::min(left, INTERRUPT_POLL))) return result;
  }
}

TunnelAddress TunnelRunner::start(int port, const std::string& uid) {
  {
    std::lock_guard lock(threadMutex_);
    // starting_ covers the window before tunnelThread_ is set, so a second concurrent start is
    // refused too. A refused start fires no event.
    if (tunnelThread_ || starting_) throw std::runtime_error("Tunnel already started");
    starting_ = true;
  }
  // This RAII guard clears starting_ on every exit from start(), including a throw.
  struct StartingFlag {
    TunnelRunner* runner;
    ~StartingFlag() {
      std::lock_guard lock(runner->threadMutex_);
      runner->starting_ = false;
    }
  } startingFlag{this};

  const std::string tunnelType = getTunnelType();
  // This can throw (for example for an HTTPS proxy) before tunnelStarting fires, so such a failure
  // fires no event at all.
  const std::optional<std::string> proxyInfo = getProxyInfo();
  core::OvdEvent::tunnelStarting.trigger({{"tunnelType", tunnelType}, {"proxyInfo", nullable(proxyInfo)}});

  // failed() stops the runner first and then fires the single tunnelFailed event. Each failure
  // path below calls it exactly once before throwing.
  auto failed = [&](const std::string& error) {
    stop();
    core::OvdEvent::tunnelFailed.trigger(
        {{"tunnelType", tunnelType}, {"error", error}, {"willRetry", false}, {"retryCount", 0}});
  };

  std::shared_ptr<TunnelThread> thread;
  std::optional<TunnelResult> result;
  try {
    std::shared_ptr<TunnelClient> client = createClient(port, uid);
    {
      std::lock_guard lock(stateMutex_);
      // The client is published before the thread starts, so client() and networkPolicy() can see
      // it even when the start later fails.
      client_ = client;
    }
    std::shared_ptr<TunnelResultQueue> queue;
    std::tie(thread, queue) = createTunnelThread(client);
    {
      std::lock_guard lock(threadMutex_);
      // The thread is stored before start(), so that stop(), called from failed() or on interrupt,
      // can find it and kill it.
      tunnelThread_ = thread;
    }
    thread->start();
    result = waitForResult(*queue);
  } catch (const core::UserInterrupt&) {
    stop();
    throw;
  } catch (const std::exception& e) {
    failed(e.what());
    throw;
  }

  if (!result) {
    failed("Tunnel server timeout");
    throw core::TunnelUnavailableError("Tunnel server timeout");
  }
  // A failed or empty result reports the thread's own error when it has one, and rethrows that
  // error as it was.
  if (!result->success || !result->url || result->url->empty()) {
    std::exception_ptr error = thread->error();
    failed(error ? core::describeError(error) : "Tunnel connection failed");
    if (error) std::rethrow_exception(error);
    throw core::TunnelUnavailableError("Tunnel connection failed");
  }

  std::string link = *result->url;
  if (link.back() != '/') link += '/';
  auto parsedLink = util::URL::parse(link);
  std::string domain = parsedLink ? parsedLink->hostPort() : link;
  log().info("Tunnel connected: {}", link);
  core::OvdEvent::tunnelCreated.trigger({{"tunnelType", tunnelType},
                                         {"domain", domain},
                                         {"tunnelLink", link},
                                         {"proxyInfo", nullable(proxyInfo)}});
  return TunnelAddress{domain, link};
}

void TunnelRunner::stop() {
  std::shared_ptr<TunnelThread> thread;
  {
    std::lock_guard lock(threadMutex_);
    // The thread is taken out under the lock, then killed and joined without holding it, so a
    // second stop() finds nothing and returns at once.
    thread = std::move(tunnelThread_);
    tunnelThread_.reset();
  }
  if (!thread) return;
  // Errors from kill or join are logged only, so this can run safely from the destructor and from
  // failure paths.
  try {
    thread->kill();
    if (!thread->join(STOP_TIMEOUT)) log().warning("Tunnel thread did not terminate cleanly");
  } catch (const std::exception& e) {
    log().warning("Error during tunnel cleanup: {}", e.what());
  }
}

std::shared_ptr<TunnelClient> TunnelRunner::client() const {
  std::lock_guard lock(stateMutex_);
  return client_;
}

std::unique_ptr<TunnelRunner> createTunnelRunner(int64_t fileSize,
                                                 std::optional<util::ProxyConfig> proxyConfig,
                                                 const std::function<void(const std::exception&)>&) {
  // The service is asked when an add-on that talks to it is loaded; its
  // failures fall back to the built-in relays inside the resolver itself.
  const config::SettingsGetter* settings = config::SettingsGetter::tryInstance();
  // Without a settings instance, the base runner is always used.
  if (settings && (settings->hasSupport("API") || settings->hasFeaturesSupport()))
    return std::make_unique<EnhancedTunnelRunner>(fileSize, std::move(proxyConfig));
  return std::make_unique<TunnelRunner>(fileSize, std::move(proxyConfig));
}

}  // namespace ovd::tunnel
