#include <gmock/gmock.h>

#include "fakes/fake_gateway.h"
#include "fakes/fake_http_endpoint.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using testing::HasSubstr;

constexpr char kInvoke[] = "quillmesh.tools.invoke";
const Json kCall = json(R"({"tool":"message","action":"send","args":{"target":"channel:1"}})");

std::string failureOf(BridgeUnderTest& bridge) {
  Json error = bridge->rpc(kInvoke, kCall)["error"];
  EXPECT_EQ(error["code"], -32002);
  return error["message"].dump();
}

TEST(ToolProxy, PostsOnlyTheCallToTheHttpEndpoint) {
  FakeHttpEndpoint endpoint;
  endpoint.answer({.status = 201, .body = R"({"ok":true} trailing)"});
  const std::pair<std::string, std::string> tokens[] = {
      {" t ", "Bearer t"}, {"bEARER t", "bEARER t"}, {"", ""}};
  for (const auto& [token, header] : tokens) {
    BridgeUnderTest bridge({.env = {{"OPENCLAW_TOOLS_INVOKE_URL", endpoint.url("/invoke")},
                                    {"OPENCLAW_TOOLS_TOKEN", token}}});
    EXPECT_EQ(bridge->rpc(kInvoke, {{"tool", " "}})["error"],
              json(R"({"code":-32602,"message":"TOOL_REQUIRED"})"));
    EXPECT_EQ(bridge->result(kInvoke, json(R"({"tool":" message ","args":[1],"channel":"c"})")),
              json(R"({"ok":true})"));
    const auto request = endpoint.requests().all().back();
    EXPECT_EQ(request.body, R"({"action":"","args":null,"tool":"message"})");
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(request.headers.get("Authorization"), header);
  }
  EXPECT_EQ(endpoint.requests().size(), 3);
}

TEST(ToolProxy, ReportsWhatGoesWrongOverHttp) {
  FakeHttpEndpoint endpoint;
  BridgeUnderTest::Options options{.env = {{"OPENCLAW_TOOLS_INVOKE_URL", endpoint.url()}}};
  BridgeUnderTest bridge(options);
  const std::pair<FakeHttpEndpoint::Answer, std::string> cases[] = {
      {{.status = 500, .body = R"({"error":"its own words"})"},
       R"("tools invoke failed: its own words")"},
      {{.status = 500, .body = R"({"message":"", "error":{}})"}, R"("tools invoke failed")"},
      {{.status = 307, .headers = {{"Location", endpoint.url("/next")}}}, "tools invoke failed"},
      {{.body = ""}, "end of"},
      {{.status = 500, .body = "[]"}, "object"},
      {{.body = "{}" + std::string(32 << 20, ' ')}, "body"},
  };
  for (const auto& [answer, message] : cases) {
    endpoint.answer(answer);
    EXPECT_THAT(failureOf(bridge), HasSubstr(message));
  }
  EXPECT_EQ(endpoint.requests().size(), std::size(cases));

  // As the gateway's own endpoint refuses a tool that it does not have.
  endpoint.answer({.status = 404, .body = R"({"ok":false,"error":{"type":"not_found",
                                               "message":"Tool not available: message"}})"});
  EXPECT_EQ(bridge->rpc(kInvoke, kCall)["error"],
            json(R"({"code":-32002,"message":"tools invoke failed: Tool not available: message",
                     "data":{"code":"not_found"}})"));

  endpoint.answer({.stall = true});
  options.timings.gateway.httpTool = 20ms;
  BridgeUnderTest impatient(options);
  EXPECT_THAT(failureOf(impatient), HasSubstr("deadline exceeded"));

  BridgeUnderTest misconfigured({.env = {{"OPENCLAW_TOOLS_INVOKE_URL", "not a url"}}});
  EXPECT_THAT(failureOf(misconfigured), HasSubstr("invalid URL"));
}

TEST(ToolProxy, FallsBackToTheGatewayAndNeverRetries) {
  FakeGateway fake;
  BridgeUnderTest bridge({.env = {{"GATEWAY_RPC_URL", fake.url()}}});
  // The gateway takes the tool's name and the action among the args, and no args that are null.
  EXPECT_EQ(bridge->result(kInvoke, kCall),
            json(R"({"name":"message","args":{"target":"channel:1","action":"send"}})"));
  EXPECT_EQ(bridge->result(kInvoke, {{"tool", "sessions_list"}, {"args", 1}}),
            json(R"({"name":"sessions_list"})"));
  EXPECT_EQ(bridge->result(kInvoke, {{"tool", "t"}, {"action", "a"}}),
            json(R"({"name":"t","args":{"action":"a"}})"));
  fake.on("tools.invoke", FakeGateway::ok("text"));
  EXPECT_EQ(bridge->rpc(kInvoke, kCall).at("result"), nullptr);

  const std::pair<FakeGateway::Answer, const char*> cases[] = {
      {FakeGateway::refuse("NO_TOOL", "unknown"),
       R"({"code":-32002,"message":"unknown","data":{"code":"NO_TOOL"}})"},
      {FakeGateway::refuse("", "bare"), R"({"code":-32002,"message":"bare"})"},
      {FakeGateway::ok(json(R"({"ok":false,"toolName":"message",
                                "error":{"code":"internal_error","message":"tool execution failed"}})")),
       R"({"code":-32002,"message":"tools invoke failed: tool execution failed",
           "data":{"code":"internal_error"}})"},
      {{.thenDrop = true},
       R"({"code":-32002,"message":"OPENCLAW_GATEWAY_SOCKET_CLOSED: OpenClaw gateway connection )"
       R"(closed during task execution","data":{"code":"OPENCLAW_GATEWAY_SOCKET_CLOSED",
           "originalCode":"SOCKET_CLOSED","originalError":"socket closed"}})"},
  };
  for (const auto& [answer, error] : cases) {
    fake.on("tools.invoke", answer);
    EXPECT_EQ(bridge->rpc(kInvoke, kCall)["error"], json(error));
  }
  EXPECT_EQ(fake.requests("tools.invoke").size(), 4 + std::size(cases));

  BridgeUnderTest unreachable;
  EXPECT_THAT(failureOf(unreachable), HasSubstr("GATEWAY_CONNECT_FAILED: SOCKET_FAILURE: "));
}

}  // namespace
}  // namespace quillmesh::test
