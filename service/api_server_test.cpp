#include "service/api_server.h"

#include <gtest/gtest.h>

#include "http/http_test_support.h"

namespace ovd::service {
namespace {

namespace ht = ovd::http::testing;
using namespace std::chrono_literals;

const std::string TOKEN_REQUEST = "GET /api/tunnel/token HTTP/1.1\r\nHost: relay.test\r\n\r\n";

// The handoff listener serves only connections whose first line carries the
// process's secret, and counts their requests under the address that line names.
TEST(APIServerTest, HandedOverConnectionsNeedTheSecretAndCountUnderTheClientsAddress) {
  ServiceConfig config;
  config.domain = "relay.test";
  config.apiListen = {"127.0.0.1", 0};
  config.tokenBurst = 2;
  config.tokensPerMinute = 1;
  APIServer api(config, std::make_shared<TokenStore>(TokenStore::randomKey(), 600s));
  APIHandoff handoff = api.openHandoff();
  api.start();
  ASSERT_EQ(handoff.secret.size(), 64u);

  const std::string wrongSecret(64, '0');
  for (const std::string& opening : {std::string(), wrongSecret + " 203.0.113.9\n",
                                     handoff.secret + " not-an-address\n", handoff.secret + "\n"}) {
    ht::RawClient client(handoff.port);
    client.send(opening + TOKEN_REQUEST);
    bool closed = false;
    std::string got;
    for (int i = 0; i < 50 && !closed; ++i) got += client.receive(100ms, &closed);
    EXPECT_TRUE(closed) << opening;
    EXPECT_EQ(got, "") << opening;
  }

  ht::RawClient client(handoff.port);
  client.send(handoffLine(handoff.secret, "203.0.113.9"));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    client.send(TOKEN_REQUEST);
    statuses.push_back(client.readResponse().status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
  // 127.0.0.1, where the handed-over connection really came from, has its own allowance.
  ht::RawClient direct(api.port());
  direct.send(TOKEN_REQUEST);
  EXPECT_EQ(direct.readResponse().status, 200);
  api.stop();
}

}  // namespace
}  // namespace ovd::service
