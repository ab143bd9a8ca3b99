#include "front/gateway_entry.h"

#include <gmock/gmock.h>

#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using namespace front;

TEST(GatewayEntry, RefusesOtherMethodsAndConflictingHints) {
  BridgeUnderTest bridge;
  // Without an id, and asking for a stream: a refusal is a plain envelope all the same.
  const auto refusal = [&](const char* method, const char* params) {
    const Reply reply = bridge->request(
        "POST", "/gateway/openclaw", shared::writeJson(rpcRequest(method, json(params), nullptr)),
        {{"Accept", "text/event-stream"}});
    EXPECT_EQ(reply.status, 200);
    return reply.json()["error"];
  };
  EXPECT_EQ(refusal(" health ", "{}"),
            json(R"({"code":-32601,"message":"OPENCLAW_GATEWAY_METHOD_NOT_ALLOWED: health"})"));

  const std::pair<const char*, std::string> cases[] = {
      {R"({"provider":"openclaw"})", "provider must not be set on /gateway/openclaw"},
      {R"({"executionTarget":"gateway-chat"})", "executionTarget must be gateway"},
      {R"({"requestedExecutionTarget":"agent"})", "requestedExecutionTarget must be gateway"},
      {R"({"gatewayProviderId":7})", "gateway provider must be openclaw"},
      {R"({"routing":{"explicitProviderId":"openclaw"}})",
       "explicitProviderId must not be set on /gateway/openclaw"},
      {R"({"routing":{"explicitExecutionTarget":"agent"}})",
       "explicitExecutionTarget must be gateway"},
      {R"({"routing":{"gatewayProvider":"other"}})", "gateway provider must be openclaw"},
  };
  for (const auto& [params, message] : cases) {
    EXPECT_EQ(refusal("session.message", params),
              (Json{{"code", -32602}, {"message", "OPENCLAW_GATEWAY_CONFLICT: " + message}}));
  }
}

TEST(GatewayEntry, WritesExplicitGatewayRouting) {
  const Json forced = json(R"({"executionTarget":"gateway","requestedExecutionTarget":"gateway",
      "routing":{"routingMode":"explicit","explicitExecutionTarget":"gateway",
                 "preferredGatewayProviderId":"openclaw"}})");
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "{}"},
      {R"({"routing":"text","executionTarget":"GATEWAY","gatewayProvider":"OpenClaw"})",
       R"({"gatewayProvider":"OpenClaw"})"},
      {R"({"routing":{"routingMode":"auto","explicitProviderId":null,"kept":1}})",
       R"({"routing":{"kept":1}})"},
  };
  for (const auto& [params, kept] : cases) {
    shared::RPCRequest request{.Method = " session.start ", .Params = json(params)};
    EXPECT_FALSE(forceOpenClawGatewayRequest(request));
    Json expected = forced;
    expected.merge_patch(json(kept));
    EXPECT_EQ(request.Params, expected);
  }
}

TEST(GatewayEntry, RecognisesSubmissions) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", false},
      {R"({"requestedExecutionTarget":" Gateway "})", true},
      {R"({"executionTarget":"gateway-chat"})", false},
      {R"({"preferredGatewayProviderId":"openclaw"})", false},
      {R"({"routing":{"preferredGatewayProviderId":"openclaw"}})", true},
      {R"({"provider":"openclaw","gatewayProvider":"openclaw"})", true},
      {R"({"executionTarget":"gateway","provider":"codex"})", false},
      {R"({"executionTarget":"agent","gatewayProvider":"openclaw"})", false},
      {R"({"routing":{"explicitExecutionTarget":"single-agent","gatewayProvider":"openclaw"}})",
       false},
      {R"({"routing":{"explicitProviderId":"codex","explicitExecutionTarget":"gateway"}})", false},
  };
  for (const auto& [params, submission] : cases) {
    EXPECT_EQ(requestUsesOpenClawGatewaySubmit(json(params)), submission) << params;
  }
}

TEST(GatewayEntry, WithholdsRawAndOversizedNotifications) {
  const auto sized = [](std::size_t bytes) { return Json{{"p", std::string(bytes - 8, 'x')}}; };
  const Json push = {{"method", "quillmesh.gateway.push"}};
  const struct {
    const char* method;
    bool submission;
    Json message;
    const char* reason;
  } cases[] = {
      {" quillmesh.gateway.request ", false, push, "raw_gateway_event"},
      {"session.message", true, push, "raw_gateway_event"},
      {"session.message", false, push, ""},
      {"session.message", true, {{"method", "session.update"}}, ""},
      {"health", false, sized(65536), ""},
      {"health", false, sized(65537), "oversized"},
      {"health", false, {{"p", std::nan("")}}, "oversized"},
  };
  for (const auto& c : cases) {
    std::string encoded;
    EXPECT_EQ(gatewaySSEBridgeNotificationDropReason(c.method, c.submission, c.message, encoded),
              c.reason);
  }
}

}  // namespace
}  // namespace quillmesh::test
