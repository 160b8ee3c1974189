/*
 * Tests fetchTunnelToken and tunnelTokenServer against a loopback server that is scripted per
 * request, with TUNNEL_TOKEN_SERVER_URL set through ScopedEnv and the waits between attempts
 * recorded by SleepLog instead of slept. TokenServer answers each request with the scripted status
 * and body and keeps the request targets, so each test can check the error text, the number of
 * requests and the waits together.
 */
#include "tunnel/tunnel_token.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "tunnel/tunnel_test_support.h"

namespace ovd::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Registered during static initialisation, before any test runs; the returned pointer is not used
// again.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::TunnelTestEnvironment);

// A loopback HTTP server answering each request with the next scripted
// response (the last one repeats) and recording the request targets.
class TokenServer {
 public:
  // responses_ is declared before server_, so it is filled before the server can call serve();
  // server_ is declared last and is therefore destroyed first, before the state serve() uses.
  explicit TokenServer(std::vector<std::pair<int, std::string>> responses)
      : responses_(std::move(responses)), server_("127.0.0.1", 0, [this](int fd) { serve(fd); }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve(int fd) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
    std::pair<int, std::string> response;
    {
      std::lock_guard lock(mutex_);
      size_t first = head.find(' ');
      // The target lies between the first and second spaces of the request line: "GET
      // /api/tunnel/token HTTP/1.1" gives "/api/tunnel/token".
      targets_.push_back(head.substr(first + 1, head.find(' ', first + 1) - first - 1));
      // The n-th request gets the n-th scripted response and every later one the last: with three
      // scripted answers the fifth request gets the third.
      response = responses_[std::min(targets_.size() - 1, responses_.size() - 1)];
    }
    std::string text = "HTTP/1.1 " + std::to_string(response.first) +
                       " Status\r\nContent-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(response.second.size()) +
                       "\r\nConnection: close\r\n\r\n" + response.second;
    testing::sendAll(fd, text.data(), text.size());
  }

  mutable std::mutex mutex_;  // guards targets_
  std::vector<std::pair<int, std::string>> responses_;
  std::vector<std::string> targets_;
  testing::TcpServer server_;
};

// Stands in for the sleep function, so retry tests finish at once and the waits are kept in whole
// seconds for comparison.
struct SleepLog {
  std::vector<int> seconds;
  std::function<void(std::chrono::seconds)> sleeper() {
    return [this](std::chrono::seconds s) { seconds.push_back(static_cast<int>(s.count())); };
  }
};

TEST(TunnelToken, TooManyRequestsIsRetriedAfterTwoAndFourSeconds) {
  TokenServer server({{429, "{}"}, {429, "{}"}, {200, R"({"token": "tok-3f9a", "expires_in": 120})"}});
  // The trailing slash in the variable must not produce a doubled slash: each of the three targets
  // below is exactly "/api/tunnel/token".
  ScopedEnv env{{"TUNNEL_TOKEN_SERVER_URL", server.url() + "/"}};
  SleepLog sleeps;
  EXPECT_EQ(fetchTunnelToken(std::nullopt, sleeps.sleeper()), "tok-3f9a");
  EXPECT_EQ(sleeps.seconds, (std::vector<int>{2, 4}));
  EXPECT_EQ(server.targets(), std::vector<std::string>(3, "/api/tunnel/token"));
}

TEST(TunnelToken, FailuresRaiseAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> responses;
    std::string reasonPart;
    size_t requests;
    std::vector<int> sleeps;
  };
  // A single scripted response repeats, so "three 429" answers 429 every time and must stop after
  // three requests; "server error" would answer 200 to a second request, so a count of one shows
  // that a 500 is not retried.
  const std::vector<Case> cases = {
      {"three 429", {{429, "{}"}}, "HTTP 429", 3, {2, 4}},
      {"server error", {{500, "{}"}, {200, R"({"token":"late"})"}}, "HTTP 500", 1, {}},
      {"not JSON", {{200, "<html>maintenance</html>"}}, "invalid JSON", 1, {}},
      {"no token", {{200, R"({"expires_in": 300})"}}, "no token", 1, {}},
      {"token not a text", {{200, R"({"token": 42})"}}, "no token", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenServer server(c.responses);
    ScopedEnv env{{"TUNNEL_TOKEN_SERVER_URL", server.url()}};
    SleepLog sleeps;
    try {
      fetchTunnelToken(std::nullopt, sleeps.sleeper());
      ADD_FAILURE() << "must fail";
    } catch (const core::TunnelUnavailableError& e) {
      std::string message = e.what();
      EXPECT_EQ(message.rfind("Cannot fetch tunnel token: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.reasonPart), std::string::npos) << message;
    }
    EXPECT_EQ(server.targets().size(), c.requests);
    EXPECT_EQ(sleeps.seconds, c.sleeps);
  }
}

TEST(TunnelToken, UnreachableOrUnconfiguredServer) {
  {
    // A free loopback port with nothing listening makes the connection itself fail.
    ScopedEnv env{
        {"TUNNEL_TOKEN_SERVER_URL", "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort())}};
    EXPECT_THROW(fetchTunnelToken(), core::TunnelUnavailableError);
  }
  // With the variable unset and no domain there is no token server at all, which also raises
  // TunnelUnavailableError.
  ScopedEnv env{{"TUNNEL_TOKEN_SERVER_URL", std::nullopt}};
  EXPECT_THROW(fetchTunnelToken(), core::TunnelUnavailableError);
}

TEST(TunnelToken, TokenServerChoice) {
  // Relay hosts are built under the configured service domain, so the cases hold whatever that
  // domain is.
  const std::string service = config::serviceEndpoints().serviceDomain;
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> domain;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "bore." + service, "https://bore." + service},
      {std::nullopt, std::nullopt, std::nullopt},
      {"http://127.0.0.1:8000", "bore." + service, "http://127.0.0.1:8000"},
      // A relay named in the variable yields to the relay being connected.
      {"https://web1." + service, "bore." + service, "https://bore." + service},
      // The service's own base URL is not a relay.
      {"https://" + service + "/", "bore." + service, "https://" + service + "/"},
      {"https://web1." + service, std::nullopt, "https://web1." + service},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)") + " / " + c.domain.value_or("(none)"));
    ScopedEnv env{{"TUNNEL_TOKEN_SERVER_URL", c.variable}};
    EXPECT_EQ(tunnelTokenServer(c.domain), c.expected);
  }
}

}  // namespace
}  // namespace ovd::tunnel
