// What turns leave in the session, and the gateway's side of a turn, against a scripted runner.
#include "session/orchestrator.h"

#include <gmock/gmock.h>

#include "fakes/fake_provider.h"

namespace quillmesh::test {
namespace {

using session::TaskState;
using shared::awaitable;
using shared::RPCResult;

// Ignores the request and hands out the decision the test has set. It is a Result, so a test can
// put a routing error there as well.
struct FixedRouting : session::router::RoutingEngine {
  awaitable<void> Resolve(const Json&,
                          shared::Result<session::router::RoutingResult>& out) const override {
    out = decision;
    co_return;
  }
  shared::Result<session::router::RoutingResult> decision;
};

// Plays the gateway: it returns the set outcome, or throws when a failure text is set. The export
// is only counted and leaves the result alone, so changes to files seen in these tests are the
// orchestrator's own.
struct ScriptedGateway : session::GatewayRunner {
  awaitable<RPCResult> runGateway(const session::Turn&) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return outcome;
  }
  awaitable<void> completeOpenClawScopedArtifactExport(Json&, const session::Turn&) override {
    ++exports;
    co_return;
  }
  RPCResult outcome;
  std::string failure;  // thrown when not empty
  int exports = 0;
};

class Orchestrator : public testing::Test {
 protected:
  // Stops the runtime before the members go. Those declared after it are destroyed first, and a
  // turn still being held would otherwise refer to them.
  ~Orchestrator() override { runtime.stop(); }

  RPCResult process(const Json& params = {{"sessionId", "s"}}) {
    // Cleared for each turn, so a count of updates is about the latest turn only. The session
    // table is kept, and turns with the id "s" build on the same record.
    updates.clear();
    return runtime.blockOn(orchestrator.Process("session.start", params, sink));
  }

  Json onPeer(std::string_view result) {
    routing.decision = {.TargetID = "single-agent", .ProviderID = "hermes"};
    peer.on("session.start", {.result = json(result)});
    return process().value();
  }

  // The session, thread and directory hint are the same each time. Checks on "/h" and "t" in
  // results and updates refer to these params.
  RPCResult onGateway(RPCResult outcome, std::string provider = "openclaw") {
    routing.decision = {.TargetID = "gateway", .GatewayProviderID = provider, .Skills = {"PPTX"}};
    gateway.outcome = std::move(outcome);
    return process(json(R"({"sessionId":"s","threadId":"t","remoteWorkingDirectoryHint":"/h"})"));
  }

  // Valid only after a turn has created the session, as the result of find is used unchecked.
  session::Session& record() { return *sessions.find("s"); }

  FakePeerAgent peer;
  shared::Runtime runtime{1};
  shared::net::Dialer dialer{runtime, shared::Env()};
  // The only provider known here, so any other id in a decision leads to PROVIDER_NOT_FOUND. The
  // peer is declared earlier because its URL is read at this point.
  const session::providers::syncedProvider catalog[1] = {
      {.ProviderID = "hermes", .Endpoint = peer.url(Wire::Http)}};
  session::providers::ProviderTable providers{catalog, dialer};
  FixedRouting routing;
  ScriptedGateway gateway;
  session::memory::Service memory{runtime, ""};
  session::SessionTable sessions;
  session::SessionOrchestrator orchestrator{routing, providers, gateway, memory, sessions};
  std::vector<Json> updates;
  const shared::TransportSink sink = [this](const Json& frame) {
    updates.push_back(frame["params"]);
  };
};

// Expects each member of `expected` in `actual`; null stands for an absent one.
void expectMembers(Json actual, std::string_view expected) {
  const Json members = json(expected);
  // Looking up a missing key with [] adds it as null, which is why absent members compare equal to
  // null and why "actual" is taken by value.
  for (const auto& [key, value] : members.items()) EXPECT_EQ(actual[key], value) << key;
}

// The task's state follows "success" more than "status": a success of 0 fails the task although
// its status reads "completed", and an answer that says "running" still completes it. A lone
// message, trimmed, becomes output and summary. A summary that is present is kept even when empty.
// Inline content stays in ordinary files but is removed from those marked as OpenClaw's by a scope
// or a download link.
TEST_F(Orchestrator, SettlesEveryKindOfProviderResult) {
  const struct {
    std::string result, expected;
    TaskState state;
  } cases[] = {
      {"{}", R"({"success":false,"status":"failed","output":null,
                 "error":"provider returned no displayable output",
                 "message":"provider returned no displayable output"})",
       TaskState::Failed},
      {R"({"success":false,"error":"E","message":"M","status":"odd"})",
       R"({"error":"E","output":null,"status":"failed"})", TaskState::Failed},
      {R"({"success":0,"output":"text"})", R"({"success":0,"status":"completed"})",
       TaskState::Failed},
      {R"({"message":" M ","resolvedProviderId":"mine","_openClawArtifactExportAttempted":true})",
       R"({"success":true,"output":"M","summary":"M","resolvedProviderId":"hermes",
           "_openClawArtifactExportAttempted":null})",
       TaskState::Completed},
      {R"({"output":"O","summary":"","resultSummary":"R","status":"running"})",
       R"({"summary":"","resultSummary":"R","status":"running"})", TaskState::Completed},
      {R"({"output":"O","remoteWorkingDirectory":"/w","files":[{"path":"/w/a","content":"x"}]})",
       R"({"remoteWorkspaceRefKind":"remotePath","artifacts":[{"path":"/w/a","relativePath":"a",
           "label":"a","content":"x","contentType":"application/octet-stream"}]})",
       TaskState::Completed},
      {R"({"output":"O","artifacts":[{"name":"../a","artifactScope":"tasks/k/r","content":"x"}]})",
       R"({"artifacts":[{"name":"../a","artifactScope":"tasks/k/r"}]})", TaskState::Completed},
      // Only normalising names the link: the files are OpenClaw's all the same.
      {R"({"output":"O","files":[{"path":"a.md","download_url":"https://b/artifacts/openclaw/download",
           "content":"x","encoding":"base64"}]})",
       R"({"files":[{"path":"a.md","download_url":"https://b/artifacts/openclaw/download"}],
           "artifacts":[{"path":"a.md","relativePath":"a.md","label":"a.md",
           "contentType":"text/plain","downloadUrl":"https://b/artifacts/openclaw/download"}]})",
       TaskState::Completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const Json result = onPeer(c.result);
    expectMembers(result, c.expected);
    EXPECT_EQ(record().task.State, c.state);
    // The session has to keep the very result that the caller got, not an earlier form of it.
    EXPECT_EQ(record().lastResultLocked(), result);
  }
}

// The first turn names no thread, so the session's thread takes the session id "s" and keeps it.
// The "new" of the later turn is noted in its task alone.
TEST_F(Orchestrator, FailuresKeepTheEarlierResultAndTheFirstThreadId) {
  const Json earlier = onPeer(R"({"output":"first"})");
  peer.on("session.start", {.status = 500});
  EXPECT_FALSE(process({{"sessionId", "s"}, {"threadId", "new"}}));
  EXPECT_EQ(record().task.State, TaskState::Failed);
  // A failed call to the provider leaves no result of its own, so the one from the first turn is
  // still there.
  EXPECT_EQ(record().lastResultLocked(), earlier);
  EXPECT_EQ(record().threadID, "s");
  EXPECT_EQ(record().task.ThreadID, "new");
  EXPECT_EQ(updates.size(), 1U);

  routing.decision->ProviderID = "gone";
  EXPECT_EQ(process().error().Message, "PROVIDER_NOT_FOUND: gone");
  routing.decision = shared::fail("broken");
  EXPECT_EQ(process().error().Message, "ROUTING_FAILED: broken");
}

TEST_F(Orchestrator, ATurnThatIsCutShortDoesNotStayRunning) {
  // Run only to point the routing at the peer; the turn that is cut short uses a session of its
  // own.
  onPeer("{}");
  peer.on("session.start", {.held = true});
  const Json params = {{"sessionId", "cut"}};
  // The timeout cancels Process while the peer holds its answer. The task must be settled on that
  // way out as well, or the session would look busy for good.
  EXPECT_FALSE(runtime.blockOn(
      shared::withTimeout(orchestrator.Process("session.start", params, sink), 200ms)));
  EXPECT_EQ(sessions.find("cut")->task.State, TaskState::Failed);
}

// Without an answer function the exception reaches the caller; with one, it is turned into that
// function's RPC error. The task ends as failed in both cases.
TEST_F(Orchestrator, AnswersAnEscapingFailureOnlyForACallerThatAsks) {
  const session::SessionOrchestrator::FailureAnswer answer =
      [](std::string_view method, const std::exception& thrown) -> RPCResult {
    return shared::rpcFail(shared::rpc_code::kInternal,
                           fmt::format("{}: {}", method, thrown.what()));
  };
  const Json params = {{"sessionId", "s"}};
  routing.decision = {.TargetID = "gateway", .GatewayProviderID = "openclaw"};
  gateway.failure = "lost";
  EXPECT_THROW(runtime.blockOn(orchestrator.Process("session.start", params, sink)),
               std::runtime_error);
  EXPECT_EQ(record().task.State, TaskState::Failed);

  gateway.failure.clear();
  // A running turn in between moves the task out of the failed state, so the check after the
  // second failure cannot pass on what the first one left.
  gateway.outcome = Json{{"status", "running"}};
  ASSERT_TRUE(process());
  gateway.failure = "lost again";
  const RPCResult answered =
      runtime.blockOn(orchestrator.Process("session.start", params, sink, answer));
  EXPECT_EQ(answered.error().Message, "session.start: lost again");
  EXPECT_EQ(record().task.State, TaskState::Failed);

  // A cancellation is the caller's, answer or not.
  onPeer("{}");
  peer.on("session.start", {.held = true});
  EXPECT_FALSE(runtime.blockOn(
      shared::withTimeout(orchestrator.Process("session.start", params, sink, answer), 200ms)));
  EXPECT_EQ(record().task.State, TaskState::Failed);
}

// The status is recognised despite its blanks but returned as it came. The message is not turned
// into output, the directory hint is not filled in, and no export is asked for while the turn
// still runs.
TEST_F(Orchestrator, LeavesARunningGatewayHandleAsItIs) {
  const Json handle = onGateway(json(R"({"status":" running ","message":"accepted"})")).value();
  expectMembers(handle, R"({"success":true,"status":" running ","resolvedSkills":["PPTX"],
                            "output":null,"remoteWorkingDirectory":null})");
  EXPECT_EQ(record().task.State, TaskState::Running);
  EXPECT_EQ(record().task.Kind, session::TaskKind::Gateway);
  EXPECT_EQ(record().lastResultLocked(), handle);
  EXPECT_EQ(gateway.exports, 0);
}

TEST_F(Orchestrator, KeepsOpenClawFilesOutOfFinishedResults) {
  // With no status given the result counts as finished, so success and status are filled in and
  // the export is asked for once.
  const Json finished = json(R"({"files":[{"name":"a.md","downloadUrl":"/u","encoding":"base64",
                                           "content":"eA=="}]})");
  const Json result = onGateway(finished).value();
  // Encoding and content are gone from both lists, leaving the download URL as the way to the
  // file.
  expectMembers(result, R"({"success":true,"status":"completed",
    "files":[{"name":"a.md","downloadUrl":"/u"}],
    "artifacts":[{"name":"a.md","relativePath":"a.md","label":"a.md","downloadUrl":"/u",
                  "contentType":"text/plain"}]})");
  EXPECT_EQ(record().artifacts.Artifacts, result["artifacts"]);
  EXPECT_EQ(gateway.exports, 1);
}

// The caller gets the gateway's message exactly as it was sent, blanks included, while the stored
// result and the update carry it trimmed. The code moves from the error's data to the top level of
// both.
TEST_F(Orchestrator, ReportsGatewayFailures) {
  const RPCResult failure = shared::rpcFail(-32002, " chat failed ", {{"code", "CHAT"}});
  EXPECT_EQ(onGateway(failure).error().Message, " chat failed ");
  EXPECT_EQ(record().task.State, TaskState::Failed);
  expectMembers(record().lastResultLocked(), R"({"success":false,"status":"failed","code":"CHAT",
    "error":"chat failed","output":"chat failed","resultSummary":"chat failed",
    "mode":"gateway-chat","remoteWorkingDirectory":"/h","resolvedSkills":["PPTX"]})");
  ASSERT_EQ(updates.size(), 2U);
  expectMembers(updates[1], R"({"sessionId":"s","threadId":"t","type":"status","event":"completed",
    "pending":false,"error":true,"message":"chat failed","text":"chat failed","code":"CHAT"})");
  // The closing update carries the whole stored result, so a listener needs no further call to
  // learn the outcome.
  EXPECT_EQ(updates[1]["result"], record().lastResultLocked());

  // The second update is sent neither for a gateway provider other than openclaw nor for a busy
  // gateway. The busy failure is still stored with its code.
  onGateway(failure, "another");
  EXPECT_EQ(updates.size(), 1U);
  onGateway(shared::rpcFail(-32002, "busy", {{"code", "OPENCLAW_GATEWAY_BUSY"}}));
  EXPECT_EQ(updates.size(), 1U);
  EXPECT_EQ(record().lastResultLocked()["code"], "OPENCLAW_GATEWAY_BUSY");
}

TEST(SessionTable, ForgetsTheSessionThatHasBeenIdleLongest) {
  session::SessionTable sessions(3);
  // Holding the pointer keeps this session in use. When "new" needs a place among the three,
  // "busy" is the oldest but held, and "used again" was touched after "idle", so "idle" has to go.
  const auto busy = sessions.getOrCreateSession("busy", "");
  for (const char* id : {"used again", "idle", "used again", "new"}) {
    sessions.getOrCreateSession(id, "");
  }
  EXPECT_FALSE(sessions.find("idle"));
  for (const char* id : {"busy", "used again", "new"}) EXPECT_TRUE(sessions.find(id)) << id;
}

}  // namespace
}  // namespace quillmesh::test
