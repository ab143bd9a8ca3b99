#include "gateway/production_routing.h"

#include <gmock/gmock.h>

namespace quillmesh::test {
namespace {

TEST(ProductionRouting, ChoosesTheEndpointAndItsLabel) {
  const std::string kRefused =
      "INVALID_ENDPOINT: the configured gateway URL names no valid host name or IP address";
  const gateway::Endpoint other{"other.test", 0, true};
  const struct {
    std::string configured;
    gateway::Endpoint asked;
    std::string reached, label;
    bool production;
  } cases[] = {
      {"ws://127.0.0.1:9/a%20b?q#f", other, "ws://127.0.0.1:9/a%20b", "127.0.0.1:9", true},
      {"HTTPS://user:pw@gw.test/a b", other, "wss://gw.test:443/a%20b", "gw.test:443", true},
      {"http://[::1]", other, "ws://[::1]:80", "::1:80", true},
      {"tcp://gw.test", other, "ws://gw.test:80", "gw.test", true},
      {"wss://gw.test:70000", other, "wss://gw.test:70000", "gw.test:70000", true},
      {"no host", other, "wss://other.test:443", "", false},
      {"ws://:80", {}, "ws://127.0.0.1:18789", "", true},
      {"", {}, "ws://127.0.0.1:18789", "127.0.0.1:18789", true},
      {"", {"localhost"}, "ws://localhost:18789", "127.0.0.1:18789", true},
      // Another gateway reports the address dialled, not the built-in one.
      {"", {"localhost", 9}, "ws://localhost:9", "", false},
      {"", {"other.test"}, "ws://other.test:80", "", false},
      // Read as the address 1.2.3.4 without a port, these went to port 80 of another host.
      {"ws://1.2.3.4x:18789", other, kRefused, "", false},
      {"ws://127.0.0.1%2Fevil:18789/p", other, kRefused, "", false},
      {"ws://127.0.0.1%3Fx:18789", other, kRefused, "", false},
      {"ws://-gw.test:18789", other, kRefused, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " " + c.reached);
    const gateway::ProductionRouting routing(c.configured, "");
    const auto routed =
        routing.applyProductionGatewayRouting({.Mode = " OpenClaw ", .Endpoint = c.asked});
    if (!routed) {
      EXPECT_EQ(routed.error().Code + ": " + routed.error().Message, c.reached);
      continue;
    }
    EXPECT_EQ(gateway::remoteEndpointURL(routed->Endpoint), c.reached);
    EXPECT_EQ(routed->ReportedRemoteAddress, c.label);
    EXPECT_EQ(routing.reachesProductionGateway(*routed), c.production);
  }
}

TEST(ProductionRouting, GivesTheSharedTokenOnlyToTheConfiguredGateway) {
  const auto tokenFor = [](std::string_view url, std::string mode) {
    return gateway::ProductionRouting(url, "shared")
        .applyProductionGatewayRouting({.Mode = mode, .Auth = {.Token = "own"}})
        .value()
        .Auth.Token;
  };
  EXPECT_EQ(tokenFor("ws://gw.test", "openclaw"), "shared");
  EXPECT_EQ(tokenFor("ws://gw.test", "openclaw2"), "own");
  EXPECT_EQ(tokenFor("no host", "openclaw"), "own");
  EXPECT_EQ(tokenFor("", "openclaw"), "own");
}

}  // namespace
}  // namespace quillmesh::test
