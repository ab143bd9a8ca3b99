// Event streams and the WebSocket endpoint, carrying turns of a fake agent.
#include <gmock/gmock.h>

#include <regex>

#include "fakes/fake_provider.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

class Transports : public testing::Test {
 protected:
  BridgeUnderTest start(shared::Duration keepalive = 1h, shared::Env::Map env = {}) {
    env["HERMES_RPC_URL"] = agent.url(Wire::WebSocket);
    return BridgeUnderTest({.env = env, .timings = {.keepalive = keepalive}});
  }

  const Json turn = rpcRequest("session.start", turnOn("hermes"), 7);
  const Json oversized = notification("session.update", {{"text", std::string(70'000, 'x')}});
  const LogCapture log;
  FakePeerAgent agent;
};

TEST_F(Transports, AStreamEndsWithTheEnvelopeAndTheMarker) {
  BridgeUnderTest bridge = start();
  const auto post = [&](const char* body) {
    return bridge->request("POST", "/acp/rpc", body,
                           {{"Accept", "application/json, TEXT/EVENT-STREAM"}});
  };
  const Reply reply = post(R"({"id":"a","method":"session.cancel"})");
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(reply.body, R"(data: {"id":"a","jsonrpc":"2.0","ok":true,"payload":{"accepted":true},)"
                        R"("result":{"accepted":true},"seq":0,"type":"res"})"
                        "\n\ndata: [DONE]\n\n");
  EXPECT_THAT(post(R"({"id":1,"method":"nope"})").body,
              StartsWith(R"(data: {"error":{"code":-32601)"));
  EXPECT_EQ(post(R"({"method":"health"})").body, "data: [DONE]\n\n");
}

TEST_F(Transports, AStreamIsKeptAliveWhileItsTurnRuns) {
  agent.on("session.start", {.held = true});
  BridgeUnderTest bridge = start(5ms);
  EventStream events = bridge->stream(turn);
  const Json keepalive = notification("quillmesh.bridge.keepalive", {{"intervalMs", 5}});
  for (int seen = 0; seen < 3;) seen += events.next().value() == keepalive;
  agent.release();
  EXPECT_EQ(events.rest().back()["id"], 7);
}

TEST_F(Transports, AStreamWithholdsAnOversizedNotificationButNotALargeResult) {
  const std::string report(100'000, 'y');
  agent.on("session.start", {.result = {{"report", report}}, .before = {oversized}});
  BridgeUnderTest bridge = start();
  std::vector<Json> events = bridge->stream(turn).rest();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["params"]["event"], "started");
  EXPECT_TRUE(events[1]["result"]["report"] == report);
  EXPECT_THAT(log.matching("acp_sse"),
              ElementsAre(HasSubstr(
                  R"(level=warn component=acp_sse event=notification_dropped path="/acp/rpc" )"
                  R"(rpcMethod="session.start" requestId="7" sessionId="s" threadId="" )"
                  R"(reason="oversized" notificationMethod="session.update")")));
}

TEST_F(Transports, EveryTransportDeliversALargeResultWhole) {
  const std::function<Json(BridgeUnderTest&)> transports[] = {
      [&](BridgeUnderTest& bridge) {
        return bridge->request("POST", "/acp/rpc", shared::writeJson(turn)).json();
      },
      [&](BridgeUnderTest& bridge) { return bridge->stream(turn).rest().back(); },
      [&](BridgeUnderTest& bridge) {
        SocketClient socket = bridge->webSocket();
        socket.send(turn);
        for (;;) {
          if (Json message = socket.read(); message.contains("id")) return message;
        }
      },
  };
  for (const std::size_t size : {100'000UZ, 20'000'000UZ}) {
    const std::string report(size, 'y');
    agent.on("session.start", {.result = {{"report", report}}});
    BridgeUnderTest bridge = start();
    for (std::size_t transport = 0; transport < std::size(transports); ++transport) {
      SCOPED_TRACE(fmt::format("{} bytes, transport {}", size, transport));
      const Json envelope = transports[transport](bridge);
      EXPECT_TRUE(envelope["result"]["report"] == report);
    }
  }
  EXPECT_THAT(log.matching("acp_sse"), testing::IsEmpty());
}

TEST_F(Transports, EveryTransportAnswersATurnWithTheSameBytes) {
  agent.on("session.start",
           {.result = json(R"({"output":" <b>&</b> ","n":[1,2.5,-0.0,1e300],"\u00e9":"\u2028",
                               "deep":{"z":null,"a":[{}]},"success":true})")});
  BridgeUnderTest bridge = start();
  const std::string body = shared::writeJson(turn);
  const auto sameTurn = [](std::string text) {
    static const std::regex id("turn-[0-9]+");
    return std::regex_replace(text, id, "turn-N");
  };
  const std::string posted = sameTurn(bridge->request("POST", "/acp/rpc", body).body);
  EXPECT_THAT(posted, HasSubstr(R"("output":"\u003cb\u003e\u0026\u003c/b\u003e")"));
  ASSERT_TRUE(posted.ends_with("}\n"));

  const std::string streamed =
      bridge->request("POST", "/acp/rpc", body, {{"Accept", "text/event-stream"}}).body;
  const std::size_t last = streamed.rfind("data: {");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(sameTurn(streamed.substr(last)), "data: " + posted + "\ndata: [DONE]\n\n");

  SocketClient socket = bridge->webSocket();
  socket.sendText(body);
  std::string answer;
  do {
    answer = must(socket.readText());
  } while (!json(answer).contains("id"));
  EXPECT_EQ(sameTurn(answer), posted);
}

TEST_F(Transports, AClientThatLeavesDoesNotCancelItsTurn) {
  // The turn asks for an approval only after the client has gone, so an answer shows it went on.
  Json permission = notification("session/request_permission", Json::object());
  permission["id"] = "p";
  const Json progress = notification("session.update", {{"text", "more"}});
  std::atomic<bool> gone = false;
  agent.on("session.start", [&](const FakeProvider::Call&) -> FakeProvider::Answer {
    waitFor([&] { return gone.load(); });
    return {.before = {progress, progress, permission}};
  });
  BridgeUnderTest bridge = start(2ms);
  bridge->stream(turn).next();
  EXPECT_TRUE(log.await("event=stream_write"));
  gone = true;

  agent.responses().await(1);
  EXPECT_THAT(log.matching("event=stream_write"),
              ElementsAre(HasSubstr(R"(reason="context_done")")));
}

TEST_F(Transports, AGatewaySubmissionIsAcceptedFirst) {
  BridgeUnderTest bridge =
      start(1h, {{"GATEWAY_RPC_URL", fmt::format("ws://127.0.0.1:{}", refusedPort())}});
  std::vector<Json> events =
      bridge->stream(rpcRequest("session.start", {{"sessionId", " s "}}), "/gateway/openclaw")
          .rest();

  Json& accepted = events.at(0);
  EXPECT_THAT(accepted["params"]["acceptedAt"].get<std::string>(),
              MatchesRegex("[0-9-]{10}T[0-9:]{8}(\\.[0-9]*[1-9])?Z"));
  accepted["params"].erase("acceptedAt");
  EXPECT_EQ(accepted, notification("quillmesh.bridge.accepted", json(R"({"sessionId":"s",
      "threadId":"","method":"session.start","path":"/gateway/openclaw"})")));
  for (std::size_t i = 1; i + 1 < events.size(); ++i)
    EXPECT_EQ(events[i]["method"], "session.update");
  EXPECT_EQ(events.back()["error"]["code"], -32002);
}

TEST_F(Transports, TheWebSocketChecksBeforeItUpgrades) {
  BridgeUnderTest bridge = start(1h, {{"BRIDGE_AUTH_TOKEN", "t"}});
  const HeaderList upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  const Reply foreign = bridge->request("GET", "/acp", "", {{"Origin", "https://evil.test"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json()["error"]["code"], -32003);
  EXPECT_EQ(bridge->request("GET", "/acp", "", {{"Authorization", ""}}).status, 401);
  EXPECT_EQ(bridge->request("GET", "/acp").status, 400);
  EXPECT_EQ(bridge->request("GET", "/acp", "", upgrade).status, 400);
  EXPECT_EQ(bridge->request("POST", "/acp", "", upgrade).status, 405);
}

TEST_F(Transports, TheWebSocketAnswersBadMessagesAndGoesOn) {
  BridgeUnderTest bridge = start(1h, {{"BRIDGE_MAX_WEBSOCKET_MESSAGE_BYTES", "100"}});
  SocketClient socket = bridge->webSocket();
  socket.sendText(R"({"id":1})");
  EXPECT_EQ(must(socket.readText()),
            R"({"error":{"code":-32700,"message":"missing method"},"id":null,"jsonrpc":"2.0",)"
            R"("ok":false,"payload":null,"seq":0,"type":"res"})"
            "\n");
  socket.sendText("not json");
  EXPECT_THAT(socket.read()["error"]["message"].get<std::string>(), StartsWith("invalid json: "));
  EXPECT_EQ(socket.call("health")["result"]["status"], "ok");

  socket.sendText(std::string(101, ' '));
  EXPECT_FALSE(socket.readText());
}

TEST_F(Transports, TheWebSocketServesOneRequestAtATimeAndWithholdsNothing) {
  agent.on("session.start", {.before = {oversized}, .held = true});
  BridgeUnderTest bridge = start();
  SocketClient socket = bridge->webSocket();
  socket.send(rpcRequest("session.start", turnOn("hermes"), nullptr));
  socket.send(turn);
  socket.send(rpcRequest("health", Json::object(), "last"));

  // The turn without an id sends its updates and no response.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(socket.read()["params"]["event"], "started");
    EXPECT_TRUE(socket.read()["params"]["text"] == oversized["params"]["text"]);
    agent.release();
  }
  EXPECT_EQ(socket.read()["id"], 7);
  EXPECT_EQ(socket.read()["id"], "last");
}

}  // namespace
}  // namespace quillmesh::test
