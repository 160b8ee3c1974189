#include "tunnel/tunnel_race.h"

#include <gtest/gtest.h>

#include <future>

#include "config/feature_manager.h"
#include "core/errors.h"
#include "tunnel/dialer_test_support.h"
#include "tunnel/enhanced_tunnel_runner.h"

namespace ovd::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using Probe = testing::ScriptedDialer::Probe;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::TunnelTestEnvironment);

std::shared_ptr<TunnelCandidate> web(const std::string& domain) {
  return createTunnelCandidate(domain, "web");
}
std::shared_ptr<TunnelCandidate> bore(const std::string& domain) {
  return createTunnelCandidate(domain, "bore");
}

// Runs the race on another thread, so that a race that would wait forever
// fails the test instead of hanging it.
std::shared_ptr<TunnelCandidate> race(std::vector<std::shared_ptr<TunnelCandidate>> candidates,
                                      std::shared_ptr<testing::ScriptedDialer> dialer,
                                      double threshold = 60) {
  auto result = std::async(std::launch::async, [candidates, dialer, threshold] {
    return TunnelRace(candidates, dialer, threshold).run();
  });
  if (result.wait_for(10s) != std::future_status::ready) {
    dialer->gate().open();
    ADD_FAILURE() << "the race did not decide";
  }
  return result.get();
}

TEST(TunnelRace, DecisionTable) {
  // Latencies and the threshold are ten times the usual figures: the ranking
  // is the same, and a probe thread that is slow to be scheduled still has
  // hundreds of milliseconds before it could no longer win.
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<TunnelCandidate>> candidates;
    std::map<std::string, Probe> probes;
    bool behindHTTPProxy;
    std::string winner;
  };
  const std::vector<Case> cases = {
      {"web 50 beats bore 30 (weighted 60)",
       {bore("b.test"), web("w.test")},
       {{"0.b.test", {300.0}}, {"w.test", {500.0}}},
       false,
       "w.test"},
      {"bore 20 (weighted 40) beats web 45",
       {web("w.test"), bore("b.test")},
       {{"0.b.test", {200.0}}, {"w.test", {450.0}}},
       false,
       "b.test"},
      {"equal weighted latency: the earlier one",
       {web("w1.test"), bore("b.test"), web("w2.test")},
       {{"w1.test", {400.0}}, {"0.b.test", {200.0}}, {"w2.test", {400.0}}},
       false,
       "w1.test"},
      {"unreachable candidates are not chosen",
       {web("w1.test"), web("w2.test")},
       {{"w1.test", {std::nullopt}}, {"w2.test", {5000.0}}},
       false,
       "w2.test"},
      {"behind HTTP CONNECT a reachable web relay beats a faster bore relay",
       {bore("b.test"), web("w.test")},
       {{"0.b.test", {10.0}}, {"w.test", {9000.0}}},
       true,
       "w.test"},
      {"behind HTTP CONNECT with no web relay reachable, bore wins",
       {bore("b.test"), web("w.test")},
       {{"0.b.test", {100.0}}, {"w.test", {std::nullopt}}},
       true,
       "b.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialer = std::make_shared<testing::ScriptedDialer>(c.probes, c.behindHTTPProxy);
    auto winner = race(c.candidates, dialer, 600);
    EXPECT_EQ(winner->domain, c.winner);
    // Finished probes left their latency in their candidates (a fallback
    // probe may still run when a non-fallback winner decides).
    EXPECT_EQ(winner->latency, c.probes.at(winner->probeHost()).latency);
    for (const auto& candidate : c.candidates) {
      if (candidate->latency) {
        EXPECT_EQ(candidate->latency, c.probes.at(candidate->probeHost()).latency) << candidate->domain;
      }
    }
  }
}

TEST(TunnelRace, FailuresAndEmptyLists) {
  auto unreachable = std::make_shared<testing::ScriptedDialer>(
      std::map<std::string, Probe>{{"w.test", {std::nullopt}}, {"0.b.test", {std::nullopt}}});
  try {
    race({web("w.test"), bore("b.test")}, unreachable);
    ADD_FAILURE() << "nothing is reachable";
  } catch (const core::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to any Ovidrop server.");
  }
  try {
    getLowLatencyTunnel({}, 60, unreachable);
    ADD_FAILURE() << "an empty list";
  } catch (const core::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "No tunnel candidates were provided.");
  }
  // A probe that fails with something other than a network error is a bug: raised.
  auto buggy = std::make_shared<testing::ScriptedDialer>(
      std::map<std::string, Probe>{{"w.test", {10.0}}, {"x.test", {std::nullopt, false, true}}});
  EXPECT_THROW(race({web("w.test"), web("x.test")}, buggy), std::logic_error);
}

// Twelve candidates: w0 answers at once, w1..w7 hang; when w0's worker frees
// it starts w8, which hangs too; w9..w11 stay queued behind the probe limit.
std::map<std::string, Probe> twelve(double first, std::vector<std::shared_ptr<TunnelCandidate>>& candidates) {
  std::map<std::string, Probe> probes;
  for (int i = 0; i < 12; ++i) {
    std::string domain = "w" + std::to_string(i) + ".test";
    candidates.push_back(web(domain));
    probes[domain] = i == 0   ? Probe{first}
                     : i < 8  ? Probe{std::nullopt, true}
                     : i == 8 ? Probe{1.0, true}
                              : Probe{30.0};
  }
  return probes;
}

TEST(TunnelRace, WithinTheThresholdTheQueueNoLongerCounts) {
  std::vector<std::shared_ptr<TunnelCandidate>> candidates;
  auto dialer = std::make_shared<testing::ScriptedDialer>(twelve(40.0, candidates));
  auto winner = race(candidates, dialer);
  EXPECT_EQ(winner->domain, "w0.test");
  EXPECT_EQ(dialer->probed().size(), 9u) << "w9..w11 were never probed";
  for (int i = 1; i < 12; ++i) {
    EXPECT_FALSE(candidates[i]->latency.has_value()) << i;
  }
  // The abandoned probes now finish; they write only the race's own state.
  dialer->gate().open();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(candidates[8]->latency.has_value()) << "an abandoned probe never writes a candidate";
  EXPECT_EQ(dialer->probed().size(), 9u) << "nothing starts after the decision";
}

TEST(TunnelRace, OverTheThresholdTheQueueStillCounts) {
  // The same field with w0 at 100 ms: the queued candidates could still beat
  // it, so the race waits until the hanging probes end (the gate opens after
  // 300 ms) and a later candidate wins: w8 (1 ms), or one of the queued
  // (30 ms) when it finishes first and w8's time to beat it has passed.
  std::vector<std::shared_ptr<TunnelCandidate>> candidates;
  auto dialer = std::make_shared<testing::ScriptedDialer>(twelve(100.0, candidates));
  std::thread opener([&dialer] {
    std::this_thread::sleep_for(300ms);
    dialer->gate().open();
  });
  auto winner = race(candidates, dialer);
  opener.join();
  EXPECT_NE(winner->domain, "w0.test");
  EXPECT_GT(dialer->probed().size(), 9u) << "queued candidates were probed";
}

TEST(TunnelRace, WaitsForARunningProbeOnlyWhileItCanStillWin) {
  // A finished at 500 ms (no queue): B, still running, can win for 500 ms
  // after its start. B answers 10 ms after ~50 ms of real time and wins.
  {
    auto dialer = std::make_shared<testing::ScriptedDialer>(
        std::map<std::string, Probe>{{"a.test", {500.0}}, {"b.test", {10.0, true}}});
    std::thread opener([&dialer] {
      std::this_thread::sleep_for(50ms);
      dialer->gate().open();
    });
    EXPECT_EQ(race({web("a.test"), web("b.test")}, dialer)->domain, "b.test");
    opener.join();
  }
  // A finished at 30 ms: B cannot beat it after 30 ms and is abandoned.
  auto dialer = std::make_shared<testing::ScriptedDialer>(
      std::map<std::string, Probe>{{"a.test", {30.0}}, {"b.test", {1.0, true}}});
  EXPECT_EQ(race({web("a.test"), web("b.test")}, dialer)->domain, "a.test");
  dialer->gate().open();
  // A reachable fallback waits for the non-fallback probes, however slow.
  dialer = std::make_shared<testing::ScriptedDialer>(
      std::map<std::string, Probe>{{"0.b.test", {1.0}}, {"w.test", {900.0, true}}}, true);
  std::thread opener([&dialer] {
    std::this_thread::sleep_for(100ms);
    dialer->gate().open();
  });
  EXPECT_EQ(race({bore("b.test"), web("w.test")}, dialer)->domain, "w.test");
  opener.join();
}

// ---- resolvers ----

DialerFactory factoryOf(std::shared_ptr<const TunnelDialer> dialer, int* calls = nullptr) {
  return [dialer, calls] {
    if (calls) ++*calls;
    return dialer;
  };
}

TEST(BaselineResolver, BuiltinRelaysForcedTypesAndTheEnvironment) {
  const std::string svc = config::serviceEndpoints().serviceDomain;
  auto dialer = std::make_shared<testing::ScriptedDialer>(std::map<std::string, Probe>{
      {"0.bore." + svc, {20.0}}, {"web1." + svc, {5.0}}, {"web2." + svc, {6.0}}});
  int calls = 0;
  // Web relays have no client in this build: even faster ones never race.
  EXPECT_EQ(resolveTunnelCandidate(60, std::nullopt, factoryOf(dialer, &calls))->domain, "bore." + svc);
  EXPECT_THROW(resolveTunnelCandidate(60, "web", factoryOf(dialer, &calls)), core::ConnectionError);
  EXPECT_EQ(calls, 2);

  // Local types and the environment override need no race.
  EXPECT_TRUE(std::dynamic_pointer_cast<LANTunnelCandidate>(
      resolveTunnelCandidate(60, "lan", factoryOf(dialer, &calls))));
  {
    ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "LAN"}};
    EXPECT_TRUE(std::dynamic_pointer_cast<LANTunnelCandidate>(
        resolveTunnelCandidate(60, std::nullopt, factoryOf(dialer, &calls))));
  }
  {
    ScopedEnv env{{"OVD_TUNNEL_DOMAIN", " relay7." + svc + " "}};
    auto candidate = resolveTunnelCandidate(60, std::nullopt, factoryOf(dialer, &calls));
    EXPECT_EQ(candidate->domain, "relay7." + svc);
    EXPECT_TRUE(std::dynamic_pointer_cast<BoreTunnelCandidate>(candidate));
    EXPECT_FALSE(candidate->secret.has_value());
  }
  EXPECT_EQ(calls, 2);
  // A domain outside the service's is ignored, and the built-in relays race.
  {
    ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "evil" + svc}, {"BUILTIN_TUNNELS", " web2." + svc + " , bore." + svc + ",,"}};
    EXPECT_EQ(resolveTunnelCandidate(60, std::nullopt, factoryOf(dialer, &calls))->domain, "bore." + svc);
  }
  EXPECT_EQ(resolveTunnelCandidate(60, "bore", factoryOf(dialer, &calls))->domain, "bore." + svc);
  try {
    resolveTunnelCandidate(60, "carrier-pigeon", factoryOf(dialer, &calls));
    ADD_FAILURE() << "no built-in relay has that type";
  } catch (const core::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "No tunnel candidates were provided.");
  }
}

// An API client that answers from a script and records what it was asked.
class ScriptedAPI : public config::APIHandler {
 public:
  explicit ScriptedAPI(std::function<core::Value()> answer) : answer_(std::move(answer)) {}
  std::string getServerURL() override { return "http://127.0.0.1:9"; }
  core::Value get(const std::string& endpoint, const core::Object&,
                  const config::APIRequestOptions& options) override {
    endpoints.push_back(endpoint);
    cacheTTL = options.cacheTTL;
    return answer_();
  }
  core::Value post(const std::string&, const core::Value&, const config::APIRequestOptions&) override {
    return {};
  }
  core::Value put(const std::string&, const core::Value&, const config::APIRequestOptions&) override {
    return {};
  }

  std::vector<std::string> endpoints;
  std::optional<double> cacheTTL;

 private:
  std::function<core::Value()> answer_;
};

// The service-backed runner with the scripted API, a scripted dialer and a
// recorded token fetch.
class ServiceRunner : public EnhancedTunnelRunner {
 public:
  ServiceRunner(std::shared_ptr<ScriptedAPI> api, std::shared_ptr<testing::ScriptedDialer> dialer,
                int64_t size = 1234)
      : EnhancedTunnelRunner(size, std::nullopt, [api] { return api; }), dialer_(std::move(dialer)) {}
  std::shared_ptr<const TunnelDialer> dialer() const override { return dialer_; }
  std::vector<std::string> tokenRequests;

 protected:
  std::string fetchToken(const std::string& domain) override {
    tokenRequests.push_back(domain);
    return "token-for-" + domain;
  }

 private:
  std::shared_ptr<testing::ScriptedDialer> dialer_;
};

TEST(ServiceResolver, AsksTheServiceAndFallsBackToTheBuiltinRelays) {
  const std::string svc = config::serviceEndpoints().serviceDomain;
  // Web relays have no client in this build: the bore relay is the built-in choice.
  const std::string builtinWinner = "bore." + svc;
  auto dialer =
      std::make_shared<testing::ScriptedDialer>(std::map<std::string, Probe>{{"0.bore." + svc, {200.0}},
                                                                             {"web1." + svc, {45.0}},
                                                                             {"web2." + svc, {50.0}},
                                                                             {"0.fast.relay.test", {10.0}},
                                                                             {"slow.relay.test", {90.0}}});
  const core::Value list(
      core::Array{core::Object{{"domain", "fast.relay.test"}, {"type", "bore"}, {"extra", 1}},
                  core::Object{{"domain", "slow.relay.test"}, {"type", "web"}, {"secret", "s"}}});
  struct Case {
    std::string name;
    std::function<core::Value()> answer;
    std::optional<std::pair<std::string, std::string>> env;
    std::string winner;
    bool asked = true;
  };
  const std::vector<Case> cases = {
      {"the service's list races", [&] { return list; }, std::nullopt, "fast.relay.test"},
      {"OVD_SKIP_TUNNELS drops listed domains; a web relay left alone is no choice", [&] { return list; },
       std::pair<std::string, std::string>{"OVD_SKIP_TUNNELS", " FAST.relay.test ,x"}, builtinWinner},
      {"everything skipped: builtin", [&] { return list; },
       std::pair<std::string, std::string>{"OVD_SKIP_TUNNELS", "fast.relay.test,slow.relay.test"},
       builtinWinner},
      {"the stand-by answer carries a message: builtin",
       [] {
         return core::Value(core::Object{{"success", false}, {"message", "Dummy API handler"}});
       },
       std::nullopt, builtinWinner},
      {"an empty list: builtin", [] { return core::Value(core::Array{}); }, std::nullopt, builtinWinner},
      {"the request fails: builtin", []() -> core::Value { throw core::APIError("HTTP 502"); }, std::nullopt,
       builtinWinner},
      {"an entry without a domain: builtin",
       [] {
         return core::Value(core::Array{core::Object{{"type", "web"}}});
       },
       std::nullopt, builtinWinner},
      {"OVD_NO_API_TUNNELS: never asked", [&] { return list; },
       std::pair<std::string, std::string>{"OVD_NO_API_TUNNELS", "True"}, builtinWinner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScopedEnv> env;
    if (c.env) env.reset(new ScopedEnv{{c.env->first, c.env->second}});
    auto api = std::make_shared<ScriptedAPI>(c.answer);
    ServiceRunner runner(api, dialer);
    EXPECT_EQ(runner.resolvedCandidate()->domain, c.winner);
    if (c.asked) {
      ASSERT_EQ(api->endpoints.size(), 1u);
      EXPECT_TRUE(api->endpoints[0].starts_with("tunnels?size=1234&types=bore%2Cloopback%2Clan"))
          << api->endpoints[0];
      EXPECT_EQ(api->cacheTTL, std::optional<double>(300));
    } else {
      EXPECT_TRUE(api->endpoints.empty());
    }
    EXPECT_TRUE(runner.tokenRequests.empty());
  }
  // The service's own fields reach the candidate; the kind follows "type".
  const core::Value withSecret(
      core::Array{core::Object{{"domain", "fast.relay.test"}, {"type", "bore"}, {"secret", "s"}}});
  auto api = std::make_shared<ScriptedAPI>([&] { return withSecret; });
  ServiceRunner runner(api, dialer);
  auto chosen = runner.resolvedCandidate();
  EXPECT_TRUE(std::dynamic_pointer_cast<BoreTunnelCandidate>(chosen));
  EXPECT_EQ(chosen->secret, std::optional<std::string>("s"));
  EXPECT_TRUE(chosen->reusableAcrossShares());
}

TEST(ServiceResolver, ForcedTypesAndTheEnvironmentOverride) {
  const std::string svc = config::serviceEndpoints().serviceDomain;
  auto dialer =
      std::make_shared<testing::ScriptedDialer>(std::map<std::string, Probe>{{"w.relay.test", {5.0}}});
  const core::Value list(core::Array{core::Object{{"domain", "w.relay.test"}, {"type", "web"}}});
  {
    auto api = std::make_shared<ScriptedAPI>([&] { return list; });
    ServiceRunner runner(api, dialer, 0);
    runner.setForcedTunnelType("web");
    // Asked for, but this build has no web client: no relay to use.
    EXPECT_THROW(runner.resolvedCandidate(), core::ConnectionError);
    ASSERT_EQ(api->endpoints.size(), 1u);
    EXPECT_TRUE(api->endpoints[0].starts_with("tunnels?size=0&types=web")) << api->endpoints[0];
  }
  {
    auto api = std::make_shared<ScriptedAPI>([&] { return list; });
    ServiceRunner runner(api, dialer);
    runner.setForcedTunnelType("loopback");
    EXPECT_EQ(runner.resolvedType(), "loopback");
    EXPECT_TRUE(api->endpoints.empty());
  }
  {
    // A relay named by OVD_TUNNEL_DOMAIN gets its token first; the service is not asked.
    ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "bore." + svc}};
    auto api = std::make_shared<ScriptedAPI>([&] { return list; });
    ServiceRunner runner(api, dialer);
    auto chosen = runner.resolvedCandidate();
    EXPECT_EQ(chosen->domain, "bore." + svc);
    EXPECT_EQ(chosen->secret, std::optional<std::string>("token-for-bore." + svc));
    EXPECT_EQ(runner.tokenRequests, std::vector<std::string>{"bore." + svc});
    EXPECT_TRUE(api->endpoints.empty());
  }
  {
    // A local override already carries its (empty) secret: no token fetch.
    ScopedEnv env{{"OVD_TUNNEL_DOMAIN", "lan"}};
    auto api = std::make_shared<ScriptedAPI>([&] { return list; });
    ServiceRunner runner(api, dialer);
    EXPECT_EQ(runner.resolvedType(), "lan");
    EXPECT_TRUE(runner.tokenRequests.empty());
  }
  // Without the settings (no add-ons known) a share uses the base runner.
  EXPECT_FALSE(dynamic_cast<EnhancedTunnelRunner*>(createTunnelRunner(0, std::nullopt).get()));
}

// ---- token attachment ----

// A SOCKS5 proxy that accepts every CONNECT and records its destination.
struct RecordingSocks5 {
  std::mutex mutex;  // guards destinations
  std::vector<std::string> destinations;
  void serve(int fd) {
    testing::recvExactly(fd, 3);
    testing::sendAll(fd, "\x05\x00", 2);
    std::string r = testing::recvExactly(fd, 5);
    std::string host = testing::recvExactly(fd, static_cast<unsigned char>(r[4]));
    std::string port = testing::recvExactly(fd, 2);
    {
      std::lock_guard lock(mutex);
      destinations.push_back(
          host + ":" +
          std::to_string(static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1])));
    }
    testing::sendAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    char sink[16];
    testing::recvWithin(fd, sink, sizeof sink, 5s);
  }
};

TEST(TokenAttachment, BorePreConnectsThroughTheDialerWebOnlyFetches) {
  RecordingSocks5 proxy;
  testing::TcpServer server("127.0.0.1", 0, [&proxy](int fd) { proxy.serve(fd); });
  std::vector<std::string> asked;
  std::mutex askedMutex;
  TokenGetter getToken = [&](const std::string& domain) {
    std::lock_guard lock(askedMutex);
    asked.push_back(domain);
    return "tok-" + domain;
  };
  {
    ScopedEnv env{{"OVD_TUNNEL_SOCKS5", "127.0.0.1:" + std::to_string(server.port())}};
    auto relay = bore("relay.test");
    EXPECT_TRUE(relay->tryReuseCached(getToken, std::nullopt));
    EXPECT_EQ(relay->secret, std::optional<std::string>("tok-relay.test"));
    EXPECT_TRUE(relay->preSock.isOpen());
    std::lock_guard lock(proxy.mutex);
    EXPECT_EQ(proxy.destinations, std::vector<std::string>{"0.relay.test:443"});
  }
  {
    // The pre-connection fails (no proxy there): no socket, no reuse, still a token.
    ScopedEnv env{{"OVD_TUNNEL_SOCKS5", "127.0.0.1:" + std::to_string(testing::unusedLoopbackPort())}};
    auto relay = bore("relay.test");
    EXPECT_FALSE(relay->tryReuseCached(getToken, std::nullopt));
    EXPECT_EQ(relay->secret, std::optional<std::string>("tok-relay.test"));
    EXPECT_FALSE(relay->preSock.isOpen());
    auto failing = bore("relay.test");
    EXPECT_THROW(failing->attachToken(
                     [](const std::string&) -> std::string { throw core::TunnelUnavailableError("no"); },
                     std::nullopt),
                 core::TunnelUnavailableError);
    EXPECT_FALSE(failing->secret.has_value());
  }
  auto webRelay = web("w.test");
  EXPECT_TRUE(webRelay->tryReuseCached(getToken, std::nullopt));
  EXPECT_EQ(webRelay->secret, std::optional<std::string>("tok-w.test"));
  EXPECT_FALSE(webRelay->preSock.isOpen());
  EXPECT_THROW(createLocalTunnelCandidate("lan")->attachToken(getToken, std::nullopt), std::logic_error);
}

}  // namespace
}  // namespace ovd::tunnel
