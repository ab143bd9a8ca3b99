/*
 * Checks the decisions of the routing engine through the bridge's JSON-RPC interface: when a
 * request says enough to be routed, which hint outranks which, and what the answer looks like.
 * Most tests only resolve, which calls no provider, so the providers on offer can be ports that
 * refuse connections. One test also starts real turns against a fake peer and compares them with
 * the resolution of the same params.
 */
#include "fakes/fake_provider.h"
#include "session/router/routing.h"

namespace quillmesh::test {
namespace {

// Called directly where the exact params matter, since resolve() always adds a routing object and
// a prompt.
constexpr char kResolve[] = "quillmesh.routing.resolve";

TEST(RoutingEngine, NeedsSomeWordOnRouting) {
  BridgeUnderTest bridge;
  // An empty object, a string, an array and a blank target all count as saying nothing, just like
  // a missing routing member.
  for (const char* params : {R"({"taskPrompt":"x"})", R"({"routing":{}})", R"({"routing":"auto"})",
                             R"({"routing":[1],"executionTarget":" "})"}) {
    EXPECT_EQ(bridge->rpc(kResolve, json(params))["error"],
              json(R"({"code":-32602,"message":"ROUTING_REQUIRED"})"))
        << params;
  }
  // One member is enough, even a null one, and a top-level target or gateway provider makes up for
  // a routing value that is no object. Skill lists of the wrong type are ignored and do not fail
  // the call.
  for (const char* params :
       {R"({"routing":{"any":null}})", R"({"executionTarget":"gateway"})",
        R"({"gatewayProviderId":"other"})", R"({"routing":7,"gatewayProvider":"openclaw"})",
        R"({"routing":{"explicitSkills":{},"availableSkills":[1,[],{}],"installApproval":[]}})"}) {
    EXPECT_EQ(placeOf(bridge->result(kResolve, json(params))), "gateway//openclaw") << params;
  }
}

// Whole objects are compared, so a key that is added, dropped or renamed fails the test, also when
// the target is unavailable.
TEST(RoutingEngine, AnswersWithEveryKey) {
  BridgeUnderTest bridge;
  EXPECT_EQ(resolve(bridge, kPlainPrompt), json(R"({
    "resolvedExecutionTarget": "gateway", "resolvedProviderId": "",
    "resolvedGatewayProviderId": "openclaw", "resolvedModel": "", "resolvedSkills": null,
    "status": "available", "unavailable": false, "unavailableCode": "", "unavailableMessage": "",
    "skillResolutionSource": "none", "needsSkillInstall": false, "skillInstallRequestId": ""})"));
  // The keyword picks single-agent although no provider is on offer. The result is an ordinary
  // answer marked unavailable and not an RPC error, and it still carries the trimmed model and the
  // named skills.
  EXPECT_EQ(resolve(bridge, "a pdf", json(R"({"explicitModel":" m1 ","explicitSkills":["a"]})")),
            json(R"({
    "resolvedExecutionTarget": "single-agent", "resolvedProviderId": "",
    "resolvedGatewayProviderId": "", "resolvedModel": "m1", "resolvedSkills": ["a"],
    "status": "unavailable", "unavailable": true, "unavailableCode": "PROVIDER_UNAVAILABLE",
    "unavailableMessage": "no single-agent provider is available",
    "skillResolutionSource": "local_match", "needsSkillInstall": false,
    "skillInstallRequestId": ""})"));
}

// With both providers on offer, codex is taken unless another is named, although gemini comes
// first in the list.
TEST(RoutingEngine, WeighsChoicesAndKeywords) {
  BridgeUnderTest bridge({.env = offering({"GEMINI_RPC_URL", "CODEX_RPC_URL"})});
  const std::string agent = "single-agent/codex/", gateway = "gateway//openclaw";
  const struct {
    const char* prompt;
    const char* routing;
    std::string place;
  } cases[] = {
      {kPlainPrompt, "{}", agent},
      {"search the web for a PDF", "{}", agent},
      {"use Image-Cog for consistent characters", "{}", gateway},
      {"跨浏览器执行并搜索最新资讯采集结果", "{}", gateway},
      {"I want lunch", "{}", gateway},
      {"the news", R"({"routingMode":"explicit"})", gateway},
      {"a pdf", R"({"explicitExecutionTarget":" gateway ","explicitProviderId":"gemini"})",
       gateway},
      {"the news", R"({"explicitExecutionTarget":"Gateway"})", agent},
      {kPlainPrompt, R"({"explicitProviderId":"GEMINI"})", "single-agent/gemini/"},
  };
  for (const auto& [prompt, routing, place] : cases) {
    EXPECT_EQ(placeOf(resolve(bridge, prompt, json(routing))), place) << prompt << routing;
  }
  // A top-level target beats the keyword in the prompt, and the target inside routing beats the
  // top-level one.
  const Json topLevel = {{"executionTarget", "gateway"}};
  EXPECT_EQ(placeOf(resolve(bridge, "a pdf", Json::object(), topLevel)), gateway);
  EXPECT_EQ(placeOf(resolve(bridge, "", {{"explicitExecutionTarget", "agent"}}, topLevel)), agent);
}

TEST(RoutingEngine, AnUnknownProviderIsReplacedOnlyWhenThereIsNoChoice) {
  // Each call builds a new bridge, so only the given providers are on offer.
  const auto decide = [](const std::vector<std::string>& providers) {
    BridgeUnderTest bridge({.env = offering(providers)});
    return resolve(bridge, "",
                   {{"explicitExecutionTarget", "singleAgent"}, {"explicitProviderId", "other"}});
  };
  // With a single provider there is nothing to choose between, so "other" becomes hermes. With
  // none or with two, the decision is unavailable.
  EXPECT_EQ(placeOf(decide({"HERMES_RPC_URL"})), "single-agent/hermes/");
  EXPECT_EQ(decide({})["unavailableMessage"], "explicit provider is unavailable");
  EXPECT_EQ(decide({"HERMES_RPC_URL", "CODEX_RPC_URL"})["unavailableMessage"],
            "explicit provider is unavailable");
}

// Most turns are decided without a wait, the rest as the resolution is: both decide alike.
TEST(RoutingEngine, PlacesATurnAsItsResolutionDecides) {
  FakePeerAgent peer;
  // The peer must really answer because the turns are started. offering() only sets the variables
  // it is given, so the peer's URL stays in place beside codex's refused port.
  BridgeUnderTest bridge(
      {.env = offering({"CODEX_RPC_URL"}, {{"HERMES_RPC_URL", peer.url(Wire::Http)}})});
  const char* routings[] = {
      R"({"explicitExecutionTarget":"singleAgent","explicitProviderId":"hermes"})",
      R"({"explicitExecutionTarget":"agent","explicitProviderId":" Hermes ",
          "explicitModel":" m1 ","explicitSkills":["b"," a","b"]})",
      R"({"explicitExecutionTarget":"singleAgent","explicitProviderId":"hermes",
          "availableSkills":[{"id":"pdf","label":"PDF"}]})",
      R"({"explicitExecutionTarget":"singleAgent","explicitProviderId":"hermes",
          "allowSkillInstall":true})",
      R"({"explicitProviderId":"hermes"})",
      R"({"explicitExecutionTarget":"singleAgent","explicitProviderId":"other"})",
  };
  for (const char* routing : routings) {
    // The prompts differ in the skills they call for, so each routing is tried with and without a
    // match: "merge pdf files" fits the client's pdf skill in the third routing and "make slides"
    // does not.
    for (const char* prompt : {kPlainPrompt, "merge pdf files", "make slides"}) {
      const Json params = {{"taskPrompt", prompt}, {"routing", json(routing)}};
      const Json decision = bridge->result(kResolve, params);
      const Json turn = bridge->result("session.start", params);
      for (const char* key : {"resolvedExecutionTarget", "resolvedProviderId",
                              "resolvedGatewayProviderId", "resolvedModel", "resolvedSkills"}) {
        EXPECT_EQ(turn[key], decision[key]) << key << " " << prompt << " " << routing;
      }
      // The two answers mark this differently, the turn by its status and the decision by a flag,
      // so only the yes or no is compared.
      EXPECT_EQ(turn["status"] == "unavailable", decision["unavailable"] == true) << routing;
    }
  }
}

TEST(RoutingEngine, RefusesMatchingThatWouldNotEnd) {
  BridgeUnderTest bridge;
  // The parentheses matter: they make an array of 5000 empty objects. Matching each against
  // 1,048,576 characters would take about 5.2 billion steps, so the request is refused up front
  // with an error.
  const Json params = {{"taskPrompt", std::string(1 << 20, 'x')},
                       {"routing", {{"availableSkills", Json(5000, Json::object())}}}};
  EXPECT_EQ(bridge->rpc(kResolve, params)["error"]["message"],
            "too many availableSkills for a taskPrompt of this size");
}

}  // namespace
}  // namespace quillmesh::test
