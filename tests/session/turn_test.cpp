// Turns through a whole bridge, against fake providers.
#include <gmock/gmock.h>

#include <set>

#include "fakes/fake_provider.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// Runs each test over both transports. The fakes are declared before the bridge because it needs
// their URLs, and so they also outlive it. The long probe limit keeps a slow machine from failing
// the probe.
class Turns : public testing::TestWithParam<Wire> {
 protected:
  FakePeerAgent peer;
  FakeCodexAppServer codex;
  BridgeUnderTest bridge{
      {.env = {{"HERMES_RPC_URL", peer.url(GetParam())}, {"CODEX_RPC_URL", codex.url(GetParam())}},
       .timings = {.providerProbe = kPatience}}};
};

// The names go by position, so they must follow the order of the values.
INSTANTIATE_TEST_SUITE_P(Wire, Turns, testing::Values(Wire::Http, Wire::WebSocket),
                         [](const auto& wire) { return wire.index == 0 ? "Http" : "WebSocket"; });

TEST_P(Turns, PeerAgentGetsTheParamsAndItsResultIsNormalised) {
  // The unknown member "extra" must reach the peer unchanged, and the directory hint comes back in
  // the result.
  const Json params = turnOn("hermes", R"({"remoteWorkingDirectoryHint":"/srv","extra":[1.5]})");
  std::set<Json> ids;
  for (const char* method : {"session.start", "session.message"}) {
    Json result = bridge->result(method, params);
    const FakeProvider::Call call = peer.calls().all().back();
    EXPECT_EQ(call.method, method);
    EXPECT_EQ(call.params, params);
    EXPECT_THAT(call.id.get<std::string>(), MatchesRegex("req-[0-9]{19}"));
    EXPECT_THAT(result["turnId"].get<std::string>(), MatchesRegex("turn-[0-9]{19}"));
    // Two calls with a request id and a turn id each make four entries, so the later size check
    // proves that no id was used twice.
    ids.insert({call.id, result["turnId"]});

    // The turn id differs on each run. Without it the whole result can be compared, which shows
    // the one output copied to both summaries.
    result.erase("turnId");
    EXPECT_EQ(result, json(R"({
      "success":true, "status":"completed", "output":"pong", "summary":"pong",
      "resultSummary":"pong", "remoteWorkingDirectory":"/srv",
      "remoteWorkspaceRefKind":"remotePath", "resolvedExecutionTarget":"single-agent",
      "resolvedProviderId":"hermes", "resolvedGatewayProviderId":"", "resolvedModel":"",
      "resolvedSkills":null})"));
  }
  EXPECT_EQ(ids.size(), 4U);

  // An error from the provider becomes the bridge's own error code, with the provider's message
  // after the prefix.
  peer.on("session.start", {.error = {{"message", "boom"}}});
  EXPECT_EQ(bridge->rpc("session.start", params)["error"],
            json(R"({"code":-32002,"message":"EXECUTION_FAILED: boom"})"));
}

TEST_P(Turns, CodexThreadsStartAndResume) {
  const Json params = turnOn("codex");
  // A message needs a thread from an earlier start. Without one it is refused and no new thread is
  // opened silently.
  EXPECT_EQ(bridge->rpc("session.message", params)["error"], json(R"({
    "code":-32002,
    "message":"SESSION_CONTINUATION_UNAVAILABLE: provider session state is unavailable",
    "data":{"code":"SESSION_CONTINUATION_UNAVAILABLE", "sessionId":"s", "threadId":"s",
            "providerId":"codex", "reason":"provider thread mapping is missing"}})"));

  // Everything up to here is cut off below, so only the calls of the two turns and the cancel are
  // compared.
  const std::size_t probes = codex.calls().size();
  for (const char* method : {"session.start", "session.message"}) {
    Json result = bridge->result(method, params);
    EXPECT_EQ(result["output"], "pong");
    EXPECT_EQ(result["providerThreadId"], "codex-thread-1");
  }
  // No turn runs, so there is nothing to interrupt.
  EXPECT_EQ(bridge->result("session.cancel", params), json(R"({"accepted":true})"));

  std::vector<FakeProvider::Call> calls = codex.calls().all();
  calls.erase(calls.begin(), calls.begin() + probes);
  // The number of handshakes is not part of what is tested.
  std::erase_if(calls, [](const auto& call) { return call.method == "initialize"; });
  // Two calls for each turn make four, which also shows that the cancel sent nothing.
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[0].method, "thread/start");
  EXPECT_EQ(calls[2].method, "thread/resume");
  EXPECT_EQ(calls[2].params, json(R"({"threadId":"codex-thread-1","excludeTurns":true})"));
  EXPECT_EQ(calls[3].method, "turn/start");
}

TEST_P(Turns, CancelReachesTheProviderOfARunningTurnAndCloseDoesNot) {
  // The padded id must find session "s" and reach the provider trimmed.
  const Json session = {{"sessionId", " s "}};
  const Json accepted = {{"accepted", true}};
  // Cancelling a session that does not exist is accepted too.
  EXPECT_EQ(bridge->result("session.cancel", session), accepted);

  // Held back until release(), so the turn is still running during the calls in between.
  peer.on("session.start", {.result = {{"output", "late"}}, .held = true});
  // The client's cancel is accepted even though the provider refuses it.
  peer.on("session.cancel", {.error = {{"message", "cannot"}}});
  EventStream stream = bridge->stream(rpcRequest("session.start", turnOn("hermes")));
  // The first call is the capability probe and the second the start, so from here on the turn is
  // at the provider.
  peer.calls().await(2);
  EXPECT_EQ(bridge->result("session.cancel", session), accepted);
  EXPECT_EQ(peer.calls().all().back().params, json(R"({"sessionId":"s"})"));

  EXPECT_EQ(bridge->result("session.close", session), json(R"({"accepted":true,"closed":true})"));
  // The session is already gone, which is reported but is no error.
  EXPECT_EQ(bridge->result("session.close", session), json(R"({"accepted":true,"closed":false})"));
  // After the close this cancel finds no session, so the list below holds session.cancel only
  // once.
  bridge->result("session.cancel", session);
  peer.release();
  // Closing the session did not end its turn: the late result still reaches the client.
  EXPECT_EQ(stream.rest().back()["result"]["output"], "late");
  EXPECT_THAT(peer.methods(), ElementsAre("acp.capabilities", "session.start", "session.cancel"));
}

TEST_P(Turns, UnroutedTurnsMakeNoSessionAndSendNothing) {
  // A socket would also receive notifications, so an empty list proves that none were sent.
  SocketClient socket = bridge->webSocket();
  EXPECT_EQ(socket.call("session.start", {{"sessionId", "s"}})["error"],
            json(R"({"code":-32602,"message":"ROUTING_REQUIRED"})"));
  // An unknown provider gives a result with success false, while missing routing gives an RPC
  // error.
  EXPECT_EQ(socket.call("session.start", turnOn("unknown"))["result"], json(R"({
    "success":false, "status":"unavailable", "unavailable":true,
    "unavailableCode":"PROVIDER_UNAVAILABLE",
    "unavailableMessage":"explicit provider is unavailable",
    "resolvedExecutionTarget":"single-agent", "resolvedProviderId":"",
    "resolvedGatewayProviderId":"", "resolvedModel":"", "resolvedSkills":null})"));
  EXPECT_TRUE(socket.notifications.empty());
  // Nothing to close means that neither refused turn left a session behind.
  EXPECT_EQ(bridge->result("session.close", {{"sessionId", "s"}})["closed"], false);
}

TEST(Turn, RelaysProgressAsItHappensWithTheBridgesTurnId) {
  FakePeerAgent peer;
  // The peer sends these before its reply. Two are kinds that are not relayed, and the stray reply
  // has an id that nobody asked for, so the client must see only the first and the last.
  peer.on("session.start",
          {.result = {{"output", "ok"}},
           .before = {notification("session/update", json(R"({"turnId":"theirs","text":"one"})")),
                      notification("thread/started", {{"text", "not relayed"}}),
                      notification("item/started", Json::object()),
                      json(R"({"id":"stray","result":{"output":"not the reply"}})"),
                      notification("turn/started", {{"sessionId", "s"}})},
           .held = true});
  BridgeUnderTest bridge({.env = {{"HERMES_RPC_URL", peer.url(Wire::WebSocket)}}});

  EventStream stream = bridge->stream(rpcRequest("session.start", turnOn("hermes")));
  Json turnID;
  for (const char* expected : {
           R"({"type":"status","event":"started","message":"session started","pending":true,
               "error":false})",
           R"({"text":"one","eventType":"text",
               "structuredEvent":{"type":"text","method":"session/update","text":"one"}})",
           R"({"sessionId":"s","eventType":"status",
               "structuredEvent":{"type":"status","method":"turn/started"}})"}) {
    Json event = stream.next().value();
    // The first event sets the turn id that all later ones must carry, so the peer's "theirs" has
    // to be replaced.
    if (turnID.is_null()) turnID = event["params"]["turnId"];
    Json update = json(expected);
    update["turnId"] = turnID;
    EXPECT_EQ(event["method"], "session.update");
    EXPECT_EQ(event["params"], update);
  }

  // Released only after the updates were read, which proves that they do not wait for the reply.
  peer.release();
  Json result = stream.next().value()["result"];
  // The text that was streamed wins over the "ok" in the peer's reply.
  EXPECT_EQ(result["output"], "one");
  EXPECT_EQ(result["turnId"], turnID);
  EXPECT_FALSE(stream.next());
}

TEST(Turn, ACodexTurnIsCancelledAndNotJoinedByTheNext) {
  FakeCodexAppServer codex;
  BridgeUnderTest bridge({.env = {{"CODEX_RPC_URL", codex.url(Wire::WebSocket)}}});
  EventStream stream =
      bridge->stream(rpcRequest("session.start", turnOn("codex", R"({"taskPrompt":"SLOWPLEASE"})")));
  // The cancel below needs codex's turn id, so it must not be sent before the second event.
  for (const char* event : {"started", "turn/started"}) {
    const auto update = stream.next();
    ASSERT_TRUE(update) << event;  // the second comes once the turn has its id
  }

  // The second turn is refused and not queued or merged into the first. The count of turn/start
  // below confirms that codex never saw it.
  Json second = bridge->rpc("session.message", turnOn("codex"));
  EXPECT_EQ(second["error"]["code"], -32002);
  EXPECT_EQ(second["error"]["message"],
            "EXECUTION_FAILED: a codex turn is still running on this session: wait for its result "
            "or cancel it");
  EXPECT_EQ(bridge->result("session.cancel", turnOn("codex")), json(R"({"accepted":true})"));

  Json result = stream.rest().back()["result"];
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["status"], "cancelled");
  EXPECT_EQ(result["error"], "codex turn interrupted");
  // What arrived before the interruption is kept.
  EXPECT_EQ(result["output"], "slow rep");
  EXPECT_EQ(std::ranges::count(codex.methods(), "turn/start"), 1);
  // The interrupt names both the thread and the turn.
  EXPECT_EQ(codex.calls().all().back().params,
            json(R"({"threadId":"codex-thread-1","turnId":"codex-turn-1"})"));
}

TEST(Turn, AProviderThatFailedItsProbeIsStillRoutedTo) {
  FakePeerAgent peer;
  // Only the probe fails; session.start still gets the normal reply.
  peer.on("acp.capabilities", {.status = 503});
  BridgeUnderTest bridge({.env = {{"GEMINI_RPC_URL", peer.url(Wire::Http)}}});
  EXPECT_EQ(bridge->result("session.start", turnOn("gemini"))["output"], "pong");
}

TEST(Turn, OnlyAutoRoutedTurnsAreRememberedInTheProject) {
  FakePeerAgent peer;
  BridgeUnderTest bridge({.env = {{"HERMES_RPC_URL", peer.url(Wire::Http)}}});
  const TempDir project;
  Json params = turnOn("hermes");
  params["workingDirectory"] = project.path();
  bridge->result("session.start", params);
  // The same turn without automatic routing must not even create the directory.
  EXPECT_TRUE(std::filesystem::is_empty(project.path()));

  params["routing"]["routingMode"] = "auto";
  params["routing"]["explicitSkills"] = Json::array({"PPTX"});
  bridge->result("session.start", params);
  // The route, the skills and the turn's output are all recorded.
  EXPECT_THAT(readFile(project.path() / ".quillmesh/memory.md"),
              AllOf(HasSubstr("preferred-route: single-agent"), HasSubstr("preferred-skills: PPTX"),
                    HasSubstr("pong")));
}

TEST(Turn, AGatewayThatCannotBeReachedFailsTheTurnWithAFinalUpdate) {
  BridgeUnderTest bridge;
  SocketClient socket = bridge->webSocket();
  // The call collects the notifications that arrive before its reply, so all of them can be
  // checked afterwards.
  Json error = socket.call("session.start", {{"executionTarget", "gateway"}})["error"];
  EXPECT_EQ(error["code"], -32002);
  EXPECT_THAT(error["message"].get<std::string>(), StartsWith("GATEWAY_CONNECT_FAILED: "));
  // Started, admitted by the gate, then failed.
  ASSERT_EQ(socket.notifications.size(), 3U);
  EXPECT_EQ(socket.notifications[1]["params"]["message"], "OpenClaw gateway task admitted");
  // The last update has a code of its own, while the RPC error gives the failed connection as the
  // cause.
  EXPECT_EQ(socket.notifications[2]["params"]["code"], "GATEWAY_EXECUTION_FAILED");
}

}  // namespace
}  // namespace quillmesh::test
