/*
 * Tests the tunnel runner: a real loopback tunnel from start to stop, candidate choice from
 * OVD_TUNNEL_DOMAIN and the forced type, failures before a client exists, and proxy display.
 * ScriptedClient and ScriptedRunner (which overrides createClient and so skips resolution, probing
 * and tokens) drive the thread loop through connect failures, time-outs and reconnects.
 * TunnelEventRecorder captures the tunnel events, and ScopedEnv sets environment variables for one
 * scope only. Every relay path goes through closed loopback proxy ports, so nothing leaves the
 * machine.
 */
#include "tunnel/tunnel_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "tunnel/lan_tunnel_client.h"
#include "tunnel/loopback_tunnel_client.h"
#include "tunnel/tunnel_test_support.h"

namespace ovd::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TunnelEventRecorder;

// The variable exists only to make the registration run during static initialisation. gtest takes
// ownership of the environment object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::TunnelTestEnvironment);

// Waits up to `limit` for `condition`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  // The condition is checked at least once, then every 10 ms. The result is false once the
  // deadline has passed with the condition still unmet.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- the real loopback tunnel ----

TEST(TunnelRunnerLoopback, PublishesTheLocalServerAndStopsCleanly) {
  // A loopback address as the tunnel domain selects the loopback candidate. The server's port 0
  // lets the OS choose a free port.
  ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "127.0.0.1"}};
  testing::TcpServer server("127.0.0.1", 0, testing::echo);
  TunnelEventRecorder events;
  TunnelRunner runner(1234);

  TunnelAddress address = runner.start(server.port(), "abcdefgh");
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  // The loopback tunnel publishes the server's own address over plain http, with the trailing
  // slash start() adds.
  EXPECT_EQ(address.link, "http://" + hostPort + "/");
  EXPECT_EQ(address.domain, hostPort);
  EXPECT_EQ(runner.resolvedType(), "loopback");
  EXPECT_TRUE(runner.reusableAcrossShares());
  config::NetworkPolicy policy = runner.networkPolicy();
  // The loopback candidate overrides nothing in the network policy.
  EXPECT_FALSE(policy.iceServerEntries || policy.portMappingEnabled || policy.directConnectionHosts);

  auto records = events.records();
  // One start and one create event, and no failure event.
  ASSERT_EQ(events.keys(), (std::vector<std::string>{"/tunnel/start", "/tunnel/create"}));
  EXPECT_EQ(records[0].payload.get("tunnelType").asString(), "default");
  EXPECT_TRUE(records[0].payload.get("proxyInfo").isNull());
  EXPECT_EQ(records[1].payload.get("domain").asString(), hostPort);
  EXPECT_EQ(records[1].payload.get("tunnelLink").asString(), address.link);
  EXPECT_TRUE(records[1].payload.get("proxyInfo").isNull());

  // The published address is the server's own: a byte goes there and back.
  int fd = testing::connectTo("127.0.0.1", server.port());
  testing::sendAll(fd, "x", 1);
  EXPECT_EQ(testing::recvExactly(fd, 1), "x");
  ::close(fd);

  try {
    // A running tunnel makes a second start throw before any event fires.
    runner.start(server.port(), "abcdefgh");
    ADD_FAILURE() << "a second start must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tunnel already started");
  }
  EXPECT_EQ(events.records().size(), 2u) << "a refused start fires nothing";

  auto client = std::dynamic_pointer_cast<LoopbackTunnelClient>(runner.client());
  ASSERT_TRUE(client);
  // The client's loop must be running first, so that stop() is measured against a live thread.
  EXPECT_TRUE(eventually([&] { return client->running(); }));
  auto before = std::chrono::steady_clock::now();
  runner.stop();
  // A prompt stop shows the client is shut down, not merely left until STOP_TIMEOUT.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "stop must not wait for time-outs";
  EXPECT_FALSE(client->running());
  runner.stop();  // idempotent

  // Stopped runners start again, with the candidate they resolved first.
  ScopedEnv other{{"OVD_TUNNEL_DOMAIN", "lan"}};
  EXPECT_EQ(runner.start(server.port(), "abcdefgh").link, address.link);
  runner.stop();
  EXPECT_EQ(events.keys(),
            (std::vector<std::string>{"/tunnel/start", "/tunnel/create", "/tunnel/start", "/tunnel/create"}));
}

// ---- candidate selection ----

TEST(TunnelSelection, TunnelDomainOverrideAndForcedType) {
  const std::string service = config::serviceEndpoints().serviceDomain;
  struct Case {
    std::string value;
    std::optional<std::string> forced;
    std::optional<std::string> expectedType;  // absent: the built-in relays race
  };
  // Local names are trimmed and case-insensitive, a forced type wins over the domain, and relay
  // subdomains map to bore or web. Names outside the service domain, including one that only ends
  // in its text, and an empty value all fall through to the relay race.
  const std::vector<Case> cases = {
      {"127.0.0.1", std::nullopt, "loopback"},
      {" localhost ", std::nullopt, "loopback"},
      {"LOCALHOST", std::nullopt, "loopback"},
      {"lan", std::nullopt, "lan"},
      {"LAN", std::nullopt, "lan"},
      {"lan", "loopback", "loopback"},
      {"127.0.0.1", "lan", "lan"},
      {"bore." + service, std::nullopt, "bore"},
      {"web1." + service, std::nullopt, "web"},
      {"example.org", std::nullopt, std::nullopt},
      {"evil" + service, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Every relay probe goes to a SOCKS5 proxy port where nothing listens, so
  // a race ends at once on this machine and no name is ever resolved.
  const std::string deadProxy = "127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  for (const auto& c : cases) {
    SCOPED_TRACE("OVD_TUNNEL_DOMAIN='" + c.value + "'");
    ScopedEnv env{{"OVD_TUNNEL_DOMAIN", c.value}, {"OVD_TUNNEL_SOCKS5", deadProxy}};
    TunnelRunner runner;
    runner.setForcedTunnelType(c.forced);
    if (c.expectedType) {
      EXPECT_EQ(runner.resolvedType(), *c.expectedType);
      EXPECT_TRUE(runner.matchesForcedType(*runner.resolvedCandidate()));
    } else {
      try {
        runner.resolvedType();
        ADD_FAILURE() << "no relay is reachable";
      } catch (const core::ConnectionError& e) {
        // With the race unable to reach any relay, resolution throws ConnectionError.
        EXPECT_STREQ(e.what(), "Cannot connect to any Ovidrop server.");
      }
    }
  }
  // The local candidates carry an empty secret, so nothing ever fetches a token for them.
  ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "lan"}};
  // This reads the candidate straight from the environment, without a runner.
  auto lan = resolveTunnelDomainFromEnv();
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->domain, "lan");
  EXPECT_EQ(lan->secret, std::optional<std::string>(""));
  // An empty secret, together with no network setup, means createClient skips both the probe and
  // the token fetch.
  EXPECT_FALSE(lan->requiresNetworkSetup());
}

TEST(TunnelSelection, AnUnreachableRelayFailsBeforeAClientIsBuilt) {
  // The reachability probe goes through a closed loopback proxy, so no relay
  // name is looked up and nothing leaves the machine.
  const std::string relay = "bore." + config::serviceEndpoints().serviceDomain;
  // HTTPS_PROXY is set to a closed port and NO_PROXY is unset, so the probe must use the proxy.
  // TUNNEL_TOKEN_SERVER_URL is unset, so the probe is not skipped.
  const std::string closedProxy = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  ScopedEnv env{{"OVD_TUNNEL_DOMAIN", relay},
                {"HTTPS_PROXY", closedProxy},
                {"https_proxy", closedProxy},
                {"NO_PROXY", std::nullopt},
                {"no_proxy", std::nullopt},
                {"TUNNEL_TOKEN_SERVER_URL", std::nullopt}};
  TunnelEventRecorder events;
  TunnelRunner runner;
  try {
    runner.start(8000, "abcdefgh");
    FAIL() << "the relay cannot be reached";
  } catch (const core::TunnelUnavailableError& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to tunnel server");
  }
  EXPECT_EQ(events.keys(), (std::vector<std::string>{"/tunnel/start", "/tunnel/fail"}));
  // createClient threw before client_ was set, so no client is recorded.
  EXPECT_FALSE(runner.client());
}

TEST(TunnelCandidateRecord, MapConversionPicksTheKind) {
  // The domain "LAN" in any case picks the LAN kind, and unknown keys are ignored.
  auto lan = TunnelCandidate::fromMap({{"domain", "LAN"}, {"latency", 3.5}, {"unknown", 1}});
  EXPECT_TRUE(std::dynamic_pointer_cast<LANTunnelCandidate>(lan));
  EXPECT_EQ(lan->latency, std::optional<double>(3.5));

  // An explicit type of loopback wins over the domain.
  auto loopback = TunnelCandidate::fromMap({{"domain", "x"}, {"type", "loopback"}});
  EXPECT_TRUE(std::dynamic_pointer_cast<LoopbackTunnelCandidate>(loopback));

  // A plain domain with a secret is a bore relay. Its probe host is the domain with "0." in front,
  // and toMap keeps the absent type and latency as nulls.
  auto relay = TunnelCandidate::fromMap({{"domain", "relay.example"}, {"secret", "s"}});
  EXPECT_EQ(relay->resolvedType(), "bore");
  EXPECT_EQ(relay->probeHost(), "0.relay.example");
  EXPECT_TRUE(relay->requiresNetworkSetup());
  EXPECT_EQ(relay->toMap(), (core::Object{{"domain", "relay.example"},
                                          {"type", core::Value()},
                                          {"latency", core::Value()},
                                          {"secret", "s"}}));
  // An unknown type throws std::invalid_argument.
  EXPECT_THROW(TunnelCandidate::fromMap({{"domain", "d"}, {"type", "carrier-pigeon"}}),
               std::invalid_argument);
}

// ---- the LAN address refused before anything listens ----

TEST(TunnelRunnerLAN, LoopbackLANHostIsRefusedWithTheConfigurationMessage) {
  // OVD_LAN_HOST set to a loopback address must be refused while the thread connects, before
  // anything listens.
  ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "lan"}, {"OVD_LAN_HOST", "127.0.0.1"}};
  TunnelEventRecorder events;
  TunnelRunner runner;
  const std::string reason = "OVD_LAN_HOST must identify a non-loopback local IPv4 address, got '127.0.0.1'";
  try {
    runner.start(8000, "abcdefgh");
    FAIL() << "a loopback LAN address must be refused";
  } catch (const core::TunnelUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to connect to tunnel server (unknown host): " + reason);
    try {
      // The configuration error travels as the nested cause of the unavailable error.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the configuration error must be the cause";
    } catch (const LANTunnelConfigurationError& cause) {
      EXPECT_EQ(cause.what(), reason);
    }
  }
  auto records = events.records();
  ASSERT_EQ(events.keys(), (std::vector<std::string>{"/tunnel/start", "/tunnel/fail"}));
  EXPECT_EQ(records[1].payload.get("error").asString(),
            "Failed to connect to tunnel server (unknown host): " + reason);
  EXPECT_EQ(records[1].payload.get("willRetry"), core::Value(false));
  EXPECT_EQ(records[1].payload.get("retryCount"), core::Value(0));
  // No address was resolved, so there is no policy to report yet.
  try {
    // The client was published before the thread started, so networkPolicy asks it for a policy
    // and gets an exception, because no LAN host was resolved.
    runner.networkPolicy();
    ADD_FAILURE() << "policy without a LAN address";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LAN network policy requires a resolved LAN host; call connect() first");
  }
}

// ---- proxy display ----

TEST(TunnelRunnerProxy, ProxyInfoNeverShowsThePassword) {
  // The fields are positional. The display form keeps the user name and drops the password.
  util::ProxyConfig socks{"socks5", "socks5h://u:pw@proxy:1080", "proxy", 1080, "socks5h", "u", "pw"};
  EXPECT_EQ(TunnelRunner(0, socks).getProxyInfo(), std::optional<std::string>("socks5h://u@proxy:1080"));
  util::ProxyConfig http{"http", "http://proxy:3128", "proxy", 3128, "http", std::nullopt, std::nullopt};
  EXPECT_EQ(TunnelRunner(0, http).getProxyInfo(), std::optional<std::string>("http://proxy:3128"));
  util::ProxyConfig https{"http", "https://proxy:443", "proxy", 443, "https", std::nullopt, std::nullopt};
  // A proxy with the https scheme is refused with std::invalid_argument.
  EXPECT_THROW(TunnelRunner(0, https).getProxyInfo(), std::invalid_argument);

  EXPECT_EQ(TunnelRunner().getProxyInfo(), std::nullopt);
  {
    // Surrounding spaces are trimmed, and the value is shown with the socks5h scheme.
    ScopedEnv env{{"OVD_TUNNEL_SOCKS5", " 127.0.0.1:1080 "}};
    EXPECT_EQ(TunnelRunner().getProxyInfo(), std::optional<std::string>("socks5h://127.0.0.1:1080"));
  }
  // A value with no port, a non-numeric port or no host is ignored, so no proxy is shown.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:socks", ":1080"}) {
    ScopedEnv env{{"OVD_TUNNEL_SOCKS5", bad}};
    EXPECT_EQ(TunnelRunner().getProxyInfo(), std::nullopt) << bad;
  }

  // An unusable proxy fails start before any event.
  ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "127.0.0.1"}};
  TunnelEventRecorder events;
  TunnelRunner runner(0, https);
  // getProxyInfo throws inside start before tunnelStarting, so no event is recorded.
  EXPECT_THROW(runner.start(8000, "abcdefgh"), std::invalid_argument);
  EXPECT_TRUE(events.records().empty());
}

// ---- the thread driver, with a scripted client ----

// A client whose connects follow a script; callbacks run on the loop thread.
class ScriptedClient : public TunnelClient {
 public:
  // ok = false makes connect fail with `error`; otherwise `port` becomes the remote port.
  struct Step {
    bool ok = true;
    std::optional<int> port;
    std::string error;  // for a failed connect
  };
  // dropListens is the number of listen calls that end at once. hangConnect keeps every connect
  // unanswered until shutdown.
  ScriptedClient(std::vector<Step> steps, int dropListens = 0, bool hangConnect = false)
      : steps_(std::move(steps)), dropListens_(dropListens), hangConnect_(hangConnect) {
    setRemoteHost("relay.test");
  }

  void connect(EventLoop&, ConnectCallback done) override {
    std::lock_guard lock(mutex_);
    // Each connect records the port the thread asked for, which lets the reconnect test check
    // them.
    requestedPorts_.push_back(requestedPort());
    if (hangConnect_) {
      pendingConnect_ = std::move(done);  // answered (false) by shutdown
      return;
    }
    // The step index stops at the last step. Example: with three steps, the fifth connect uses the
    // third.
    Step step = steps_[std::min(requestedPorts_.size() - 1, steps_.size() - 1)];
    if (!step.ok) {
      // The error is stored on the client, so the thread can build its failure message from it.
      setLastConnectError(std::make_exception_ptr(std::runtime_error(step.error)));
      done(false);
      return;
    }
    setRemotePort(step.port);
    connected_ = true;
    done(true);
  }
  void listen(EventLoop&, DoneCallback done) override {
    std::lock_guard lock(mutex_);
    if (dropListens_ > 0) {
      --dropListens_;
      done();  // the control channel ended at once
      return;
    }
    pendingListen_ = std::move(done);
  }
  void stop() override { ++stops_; }
  // Pending callbacks are taken under the lock but called after it, because connect and listen
  // lock the same non-recursive mutex.
  void shutdown(EventLoop&, DoneCallback done) override {
    ConnectCallback connect;
    DoneCallback listen;
    {
      std::lock_guard lock(mutex_);
      ++shutdowns_;
      connect = std::move(pendingConnect_);
      listen = std::move(pendingListen_);
      pendingConnect_ = nullptr;
      pendingListen_ = nullptr;
    }
    if (connect) connect(false);
    if (listen) listen();
    done();
  }
  std::optional<std::string> getTunnelURL() const override {
    std::optional<int> port = remotePort();
    if (!connected_ || !port) return std::nullopt;
    // The missing slash checks that start() appends one.
    return "https://relay.test:" + std::to_string(*port);  // no trailing slash on purpose
  }

  std::vector<std::optional<int>> requestedPorts() const {
    std::lock_guard lock(mutex_);
    return requestedPorts_;
  }
  int shutdowns() const {
    std::lock_guard lock(mutex_);
    return shutdowns_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Step> steps_;
  int dropListens_;
  bool hangConnect_;
  std::atomic<bool> connected_{false};
  std::atomic<int> stops_{0};
  std::vector<std::optional<int>> requestedPorts_;
  int shutdowns_ = 0;
  ConnectCallback pendingConnect_;
  DoneCallback pendingListen_;
};

class ScriptedRunner : public TunnelRunner {
 public:
  // Overriding createClient skips candidate resolution, the reachability probe and token fetching.
  explicit ScriptedRunner(std::function<std::shared_ptr<TunnelClient>()> make) : make_(std::move(make)) {}
  std::shared_ptr<TunnelClient> createClient(int, const std::string&) override { return make_(); }

 private:
  std::function<std::shared_ptr<TunnelClient>()> make_;
};

TEST(TunnelRunnerFailures, EachFailedStartFiresOneFailureAndRaises) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<TunnelClient>()> make;
    std::string expectedError;
    bool unavailableKind;  // core::TunnelUnavailableError rather than the raw error
  };
  // Three cases: a connect failure becomes an unavailable error naming the client's remote host;
  // an exception from building the client passes through as it was; and a connect that never
  // answers ends in the start time-out.
  const std::vector<Case> cases = {
      {"first connect fails",
       [] {
         return std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{{false, {}, "refused"}});
       },
       "Failed to connect to tunnel server (relay.test): refused", true},
      {"building the client fails",
       []() -> std::shared_ptr<TunnelClient> { throw std::runtime_error("no client for you"); },
       "no client for you", false},
      {"no answer in time",
       [] { return std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{{}}, 0, true); },
       "Tunnel server timeout", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelEventRecorder events;
    ScriptedRunner runner(c.make);
    // A short time-out keeps the hanging case fast.
    runner.setStartTimeout(300ms);
    try {
      runner.start(8000, "abcdefgh");
      ADD_FAILURE() << "start must fail";
    } catch (const core::TunnelUnavailableError& e) {
      EXPECT_TRUE(c.unavailableKind);
      EXPECT_EQ(std::string(e.what()), c.expectedError);
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.unavailableKind);
      EXPECT_EQ(std::string(e.what()), c.expectedError);
    }
    auto records = events.records();
    ASSERT_EQ(events.keys(), (std::vector<std::string>{"/tunnel/start", "/tunnel/fail"}));
    EXPECT_EQ(records[1].payload.get("error").asString(), c.expectedError);
    // The runner is idle again: a new start is not "already started".
    ScriptedRunner again([] {
      return std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{{true, 1, ""}});
    });
    // A one-step script with port 1 succeeds. The runner's destructor stops it at the end of each
    // iteration.
    EXPECT_NO_THROW(again.start(8000, "abcdefgh"));
  }
}

TEST(TunnelRunnerReconnect, KeepsAskingForTheFirstPortAndAnnouncesOnce) {
  // First connect gets port 5000; the listener drops; the relay then offers
  // 6000 (useless: links carry 5000), and finally 5000 again.
  auto client = std::make_shared<ScriptedClient>(
      std::vector<ScriptedClient::Step>{{true, 5000, ""}, {true, 6000, ""}, {true, 5000, ""}},
      /*dropListens=*/1);
  TunnelEventRecorder events;
  ScriptedRunner runner([client] { return client; });

  TunnelAddress address = runner.start(8000, "abcdefgh");
  EXPECT_EQ(address.link, "https://relay.test:5000/");
  EXPECT_EQ(address.domain, "relay.test:5000");

  // The first connect asks for no port, and each later connect asks for the 5000 first granted.
  // The connect offered 6000 is shut down.
  ASSERT_TRUE(eventually([&] { return client->requestedPorts().size() >= 3; }, 5s));
  EXPECT_EQ(client->requestedPorts(), (std::vector<std::optional<int>>{std::nullopt, 5000, 5000}));
  EXPECT_EQ(client->shutdowns(), 1) << "the client on the wrong port is shut down";
  // The pause shows that no further connect follows, because the last listen stays pending.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client->requestedPorts().size(), 3u) << "listening again after the good reconnect";
  // The reconnects fire no further event.
  EXPECT_EQ(events.keys(), (std::vector<std::string>{"/tunnel/start", "/tunnel/create"}));

  runner.stop();
  // stop() shuts the client down again, through the thread.
  EXPECT_GE(client->shutdowns(), 2);
}

}  // namespace
}  // namespace ovd::tunnel
