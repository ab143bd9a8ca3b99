#include <gmock/gmock.h>

#include "fakes/fake_provider.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;

TEST(Bootstrap, PublishesOnlyTheGatewayWithoutProviders) {
  BridgeUnderTest bridge;
  const Json lists = json(R"({
    "providerCatalog": null, "availableExecutionTargets": ["agent", "gateway"],
    "gatewayProviders": [{"providerId": "openclaw", "label": "OpenClaw", "targets": ["gateway"],
                          "providerDisplay": {"logoEmoji": "\ud83e\udd9e"}}]})");
  Json expected = json(R"({"singleAgent": true, "multiAgent": false, "providerProbeSummary": null,
                           "capabilities": {"single_agent": true, "multi_agent": false}})");
  expected.update(lists);
  expected["capabilities"].update(lists);
  EXPECT_EQ(bridge->result("acp.capabilities"), expected);
}

TEST(Bootstrap, ProbesEveryProviderInCatalogOrder) {
  FakeCodexAppServer codex;
  FakePeerAgent peers;
  BridgeUnderTest bridge(
      {.env = {{"BRIDGE_AUTH_TOKEN", "secret"},
               {"HERMES_RPC_URL", fmt::format("ws://127.0.0.1:{}", refusedPort())},
               {"OPENCODE_RPC_URL", peers.url(Wire::WebSocket)},
               {"CODEX_RPC_URL", codex.url(Wire::WebSocket)}},
       .yaml = fmt::format("upstream:\n  hermes_url: {}\n  gemini_url: {}/elsewhere\n",
                           peers.url(Wire::WebSocket), peers.url(Wire::Http)),
       .timings = {.providerProbe = kPatience}});

  Json answer = bridge->result("acp.capabilities");
  EXPECT_EQ(answer["providerCatalog"], json(R"([
    {"providerId":"codex","label":"Codex","targets":["agent"],"category":"native"},
    {"providerId":"opencode","label":"OpenCode","targets":["agent"],"category":"native"},
    {"providerId":"gemini","label":"Gemini","targets":["agent"],"category":"protocol-adapter"},
    {"providerId":"hermes","label":"Hermes","targets":["agent"],"category":"protocol-adapter"}])"));
  EXPECT_EQ(answer["capabilities"]["providerCatalog"], answer["providerCatalog"]);
  EXPECT_EQ(answer["providerProbeSummary"], json(R"([
    {"providerId":"codex","available":true,"status":"ok"},
    {"providerId":"opencode","available":true,"status":"ok"},
    {"providerId":"gemini","available":false,"status":"rpc request failed (404): 404 page not found"},
    {"providerId":"hermes","available":true,"status":"ok"}])"));

  EXPECT_THAT(codex.methods(), ElementsAre("initialize", "initialize"));
  EXPECT_EQ(codex.calls().all()[0].params,
            json(R"({"clientInfo":{"name":"quillmesh-bridge","version":"1.1.0"}})"));
  const auto probes = peers.calls().all();
  ASSERT_THAT(peers.methods(), ElementsAre("acp.capabilities", "acp.capabilities"));
  EXPECT_EQ(probes[0].connection, 0) << "opencode is always reached over HTTP";
  EXPECT_EQ(probes[1].connection, 1);
  for (const auto& probe : probes) {
    EXPECT_EQ(probe.params, nullptr);
    EXPECT_EQ(probe.headers.get("Authorization"), "Bearer secret");
  }
}

TEST(Bootstrap, ListsProvidersThatNeverAnswerOrCannotBeReached) {
  FakePeerAgent silent;
  silent.on("acp.capabilities", {.held = true});
  BridgeUnderTest bridge({.env = {{"CODEX_RPC_URL", "not a url"},
                                  {"GEMINI_RPC_URL", silent.url(Wire::Http)},
                                  {"HERMES_RPC_URL", silent.url(Wire::WebSocket)}},
                          .timings = {.providerProbe = 50ms}});

  Json answer = bridge->result("acp.capabilities");
  EXPECT_EQ(answer["providerCatalog"].size(), 3U);
  for (Json& probe : answer["providerProbeSummary"]) {
    EXPECT_EQ(probe["available"], false);
    if (probe["providerId"] != "codex") {
      EXPECT_EQ(probe["status"], "context deadline exceeded");
    }
  }
}

}  // namespace
}  // namespace quillmesh::test
