// A running gateway task probed, completed, failed, found again and cancelled.
#include "fakes/fake_provider.h"
#include "tasks/gateway_task_rig.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Answer = FakeGateway::Answer;

using GatewayTask = GatewayTaskRig;

// The methods that the gateway saw since the first `count` requests.
std::vector<std::string> methodsAfter(const FakeGateway& fake, std::size_t count) {
  // The caller takes `count` from requests().size() before the step under test. It must not exceed
  // the number of methods seen, as the erase does not check it.
  std::vector<std::string> methods = fake.methods();
  methods.erase(methods.begin(), methods.begin() + static_cast<long>(count));
  return methods;
}

// A file entry as the gateway reports it, with inline content. Tests that use it also check that
// encoding and content do not reach the client.
const Json kReport = json(R"({"relativePath":"reports/final.md","name":"final.md",
    "artifactScope":"tasks/k/r","sizeBytes":12,"sha256":"ab","contentType":"text/markdown",
    "encoding":"base64","content":"aGVsbG8="})");

// Each answer of agent.wait, and what the task makes of it.
TEST_F(GatewayTask, EndsOrGoesOnByTheWaitsAnswer) {
  // The status alone does not decide. "ok" ends a run only together with endedAt, "completed" goes
  // on when terminal is false, and "running" ends when terminal is true. A timeout or an
  // unreadable answer leaves the task running, while another refusal fails it.
  const struct {
    Answer wait;
    // What the gateway lists for the run. It can change the outcome: the same "failed before
    // reply" text is a failure without files and a success with one.
    Json files;
    // Compared member by member through expectMembers, so null means that the member must be
    // absent and members not named here are not checked.
    const char* expected;
    // The exact calls that one get makes. The two artifact calls follow when the run has ended
    // without an error status; a refused wait or an error status stops after agent.wait.
    std::vector<std::string> methods;
  } cases[] = {
      {FakeGateway::ok(json(R"({"status":"running","terminal":false})")), {},
       R"({"status":"running","code":null})", {"agent.wait"}},
      {FakeGateway::ok(json(R"({"status":"timeout"})")), {}, R"({"status":"running"})",
       {"agent.wait"}},
      {FakeGateway::ok(json(R"({"status":"ok"})")), {}, R"({"status":"running"})", {"agent.wait"}},
      {FakeGateway::ok("garbage"), {}, R"({"status":"running"})", {"agent.wait"}},
      {FakeGateway::ok(json(R"({"status":"completed","terminal":false})")), {},
       R"({"status":"running"})", {"agent.wait"}},
      {FakeGateway::refuse("TIMEOUT", "openclaw wait timeout"), {}, R"({"status":"running"})",
       {"agent.wait"}},
      {FakeGateway::refuse("OPENCLAW_WAIT_FAILED", "openclaw wait failed"), {},
       R"({"status":"failed","success":false,"code":"OPENCLAW_WAIT_FAILED",
           "message":"openclaw wait failed","output":"openclaw wait failed","mode":"gateway-chat"})",
       {"agent.wait"}},
      {FakeGateway::ok(json(R"({"status":"running","terminal":true,"output":"done"})")), {},
       R"({"status":"completed","success":true,"output":"done","message":"done"})",
       {"agent.wait", "quillmesh.artifacts.export", "quillmesh.artifacts.collect-and-snapshot"}},
      {FakeGateway::ok(json(R"({"status":"completed"})")), {},
       R"({"status":"failed","success":false,"code":"OPENCLAW_NO_DISPLAYABLE_OUTPUT",
           "error":"openclaw returned no displayable output",
           "output":"OpenClaw completed without displayable output."})",
       {"agent.wait", "quillmesh.artifacts.export", "quillmesh.artifacts.collect-and-snapshot"}},
      {FakeGateway::ok(json(R"({"status":"ok","endedAt":1,"terminalReply":{"text":
           "Agent failed before reply: No available auth profile for nvidia"}})")),
       {},
       R"({"status":"failed","code":"OPENCLAW_AGENT_FAILED_BEFORE_REPLY",
           "error":"Agent failed before reply: No available auth profile for nvidia"})",
       {"agent.wait", "quillmesh.artifacts.export", "quillmesh.artifacts.collect-and-snapshot"}},
      {FakeGateway::ok(json(R"({"status":"ok","endedAt":1,"terminalReply":{"text":
           "Agent failed before reply: No available auth profile for nvidia"}})")),
       Json::array({kReport}), R"({"status":"completed","success":true,"code":null})",
       {"agent.wait", "quillmesh.artifacts.export", "quillmesh.artifacts.collect-and-snapshot"}},
      // A run that the gateway ended in error is a failure, whatever files its scope holds.
      {FakeGateway::ok(json(R"({"status":"error","endedAt":1,"stopReason":"rpc"})")),
       Json::array({kReport}),
       R"j({"status":"failed","code":"OPENCLAW_RUN_FAILED",
            "message":"OpenClaw run ended with status error (rpc)"})j",
       {"agent.wait"}},
  };
  options.yaml = "openclaw_gateway: {max_active: 100}";  // the tasks that go on keep their slots
  int round = 0;
  for (const auto& c : cases) {
    // Each case has a session of its own, so a task left running by one round is not the one that
    // the next round finds.
    const std::string session = fmt::format("s{}", ++round);
    SCOPED_TRACE(c.expected);
    fake.reset("agent.wait");
    fake.setRunFiles(c.files);
    const Json handle = running(turn(session));
    // Counted once the turn has started, so that the calls which start it are left out of the
    // comparison.
    const std::size_t seen = fake.requests().size();
    // Set after the start, so the case's answer meets the probe made by the get below.
    fake.on("agent.wait", c.wait);
    const Json answer = get({{"sessionId", session}});
    expectMembers(answer, c.expected);
    EXPECT_EQ(answer["turnId"], handle["turnId"]);
    EXPECT_EQ(methodsAfter(fake, seen), c.methods);
    // The member is left out altogether, not sent as false, when the client did not ask for it.
    EXPECT_FALSE(fake.requests("agent.wait").back().params().contains("waitForArtifacts"));
    if (answer["status"] != "running") {
      // An ended task answers what it ended with, and asks the gateway nothing more.
      const Json snapshot = get({{"runId", handle["runId"]}});
      EXPECT_EQ(snapshot["status"], answer["status"]);
      // The get that ends a task answers the bare result. Later ones answer a snapshot, which
      // holds that same result under "result" beside the task and its progress.
      EXPECT_EQ(snapshot["result"], answer);
      EXPECT_EQ(snapshot["task"]["progress"]["terminal"], true);
      // `seen` still dates from before the first get, so an unchanged list proves that the second
      // get made no call.
      EXPECT_EQ(methodsAfter(fake, seen), c.methods);
    }
  }
}

TEST_F(GatewayTask, FailsPastItsBudgetOrItsAllowedSilence) {
  options.env["QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_SILENT_DURATION"] = "2s";
  running(turn("slow"));
  // Moves the rig's clock instead of waiting. Eleven minutes is past the budget that this turn
  // gets by default.
  skip(11min);
  const std::size_t seen = fake.requests().size();
  expectMembers(get({{"sessionId", "slow"}}),
                R"({"status":"failed","code":"TASK_SLA_EXPIRED",
                    "message":"OpenClaw task exceeded its runtime SLA"})");
  // An expired budget is settled before the gateway is asked, so the get adds no request.
  EXPECT_EQ(fake.requests().size(), seen);

  // Starts after the jump, and its budget is measured from the moved clock; otherwise it would
  // have expired already.
  running(turn("silent"));
  // A request that times out counts as silence, not as an answer about the run. The first probe
  // therefore leaves the task running, and the one 3 seconds later fails it, as that is past the 2
  // seconds set above.
  fake.on("agent.wait", FakeGateway::refuse("RPC_TIMEOUT", "gateway request timed out"));
  expectMembers(get({{"sessionId", "silent"}}), R"({"status":"running"})");
  skip(3s);
  expectMembers(get({{"sessionId", "silent"}}),
                R"({"status":"failed","code":"OPENCLAW_GATEWAY_LOST",
                    "message":"OpenClaw gateway stayed unreachable beyond the allowed silent duration"})");
  EXPECT_EQ(get({{"sessionId", "silent"}})["task"]["state"], "failed");
}

TEST_F(GatewayTask, CompletesWithItsFilesAndTellsTheClientThatAsked) {
  fake.setRunFiles(Json::array({kReport}));
  const Json handle = running(turn("s1"));
  fake.endRun(handle["runId"], "gateway pong");
  // The stream carries session.update notifications first and the response to the get last, which
  // is why the result is read from the last event.
  const std::vector<Json> events =
      bridge()->stream(rpcRequest("quillmesh.tasks.get", {{"runId", handle["runId"]}})).rest();
  const Json result = events.back()["result"];
  expectMembers(result, R"({"success":true,"status":"completed","output":"gateway pong",
      "mode":"gateway-chat","resolvedGatewayProviderId":"openclaw","taskLoadClass":"short_task",
      "remoteWorkspaceRefKind":"gateway-local","scopeKind":"task"})");
  EXPECT_EQ(result["turnId"], handle["turnId"]);
  // The directory comes from the handle given at the start of the turn, as the gateway names no
  // other in this run.
  EXPECT_EQ(result["remoteWorkingDirectory"], handle["artifactDirectory"]);
  ASSERT_EQ(result["artifacts"].size(), 1U);
  const Json artifact = result["artifacts"][0];
  // The gateway's name turns into the label. Encoding and content must be absent although the
  // gateway sent both: the client fetches the file through the link.
  expectMembers(artifact, R"({"relativePath":"reports/final.md","label":"final.md",
      "contentType":"text/markdown","encoding":null,"content":null})");
  const std::string url = artifact["downloadUrl"];
  EXPECT_THAT(url, HasSubstr("/artifacts/openclaw/download?"));
  EXPECT_THAT(url, HasSubstr("relativePath=reports%2Ffinal.md"));
  EXPECT_THAT(url, HasSubstr("&sig="));
  // The whole exchange for one task over one connection. The files are asked for after the wait,
  // once the run is known to have ended.
  EXPECT_EQ(fake.methods(),
            (std::vector<std::string>{"connect", "quillmesh.session.prepare", "chat.send",
                                      "agent.wait", "quillmesh.artifacts.export",
                                      "quillmesh.artifacts.collect-and-snapshot"}));
  // The export asks for file details without content and sets a limit of 64 files.
  expectMembers(fake.requests("quillmesh.artifacts.export")[0].params(),
                R"({"maxInlineBytes":0,"includeContent":false,"maxFiles":64})");

  const std::vector<Json> seen = updates(events);
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  expectMembers(seen.back(), R"({"type":"status","event":"completed","pending":false,
      "error":false,"message":"gateway pong","status":"completed","sessionId":"s1"})");
  // The terminal update repeats the full result, so a client that follows the updates has the same
  // data as the one reading the response.
  EXPECT_EQ(seen.back()["result"], result);
  EXPECT_EQ(seen.back()["artifacts"], result["artifacts"]);
}

TEST_F(GatewayTask, TheMonitorEndsItAndGivesTheSlotBack) {
  // One active task and no queue: while s1 holds its slot, s2 is refused at once and cannot wait
  // for it.
  options.yaml = "openclaw_gateway: {max_active: 1, max_queued: 0}";
  // Replaces the rig's interval of one hour, so that the monitor probes without a get.
  options.timings.tasks.monitorInterval = 10ms;
  TempDir work;
  const Json handle = running(turn("s1", {{"workingDirectory", work.path().string()},
                                          {"inlineAttachments", {{{"content", "eA=="}}}}}));
  // Inline attachments are written to a folder named after the turn, inside the working directory.
  const std::filesystem::path files =
      work.path() / ".quillmesh/attachments" / handle["turnId"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(files));
  EXPECT_EQ(submit(turn("s2"))["error"]["data"]["reason"], "queue_full");
  fake.endRun(handle["runId"]);
  // No get has been made yet, so this call can only come from the monitor. It has to stay ahead of
  // the polling below, whose gets would probe the task themselves.
  fake.await("quillmesh.artifacts.collect-and-snapshot");
  // The gateway sees this call before the bridge has recorded the outcome, so the status needs
  // polling.
  ASSERT_TRUE(waitFor([&] { return get({{"sessionId", "s1"}})["status"] == "completed"; }));
  // A task that reads as ended has given its slot back; its files go right after.
  EXPECT_EQ(running(turn("s2"))["status"], "running");
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(files); }));
  // Just the turn's own folder is removed; the shared parent stays for other turns.
  EXPECT_TRUE(std::filesystem::exists(files.parent_path()));
}

TEST_F(GatewayTask, StreamsOnlyItsOwnChatEventsInOrder) {
  fake.setRunIdPrefix("run-");
  const Json handle = running(turn("s1"));
  const std::string runID = handle["runId"];
  // Makes s2 a real session of the same bridge, so the event sent under its key below is not
  // refused merely for being unknown.
  running(turn("s2"));
  // The events are sent while the wait is pending and its reply comes last. That way they arrive
  // during the probe whose stream is being read. The references stay valid because the stream is
  // read to its end inside this test.
  fake.on("agent.wait", [&](const FakeGateway::Request&) {
    return Answer{.later = [&]() -> shared::awaitable<Json> {
      fake.sendChat(runID, "delta", "first");
      fake.sendChat("run-elsewhere", "delta", "another run");
      // Has the right run id but the other session's key. An event must match on both to reach the
      // client.
      fake.sendEvent("chat", {{"runId", runID}, {"sessionKey", "agent:main:s2"}, {"state", "delta"},
                              {"message", {{"role", "assistant"}, {"content", "another session"}}}});
      // Chat deltas hold the whole text so far, and the client is sent just the part that is new:
      // " and second".
      fake.sendChat(runID, "delta", "first and second");
      // The final event brings a file and a directory of its own, the only source of files here
      // because the export is refused.
      fake.sendChat(runID, "final", "all", {{"artifacts", Json::array({{{"relativePath", "events/live.txt"}}})},
                                            {"remoteWorkingDirectory", "/remote/openclaw/events"}});
      co_return *FakeGateway::ok({{"status", "ok"}, {"endedAt", 1}}).reply;
    }};
  });
  fake.on("quillmesh.artifacts.export", FakeGateway::refuse("EXPORT_BROKE", "export broke"));
  const std::vector<Json> events =
      bridge()->stream(rpcRequest("quillmesh.tasks.get", {{"threadId", "thread-s1"}})).rest();
  std::vector<std::string> texts;
  for (const Json& update : updates(events)) texts.push_back(update.value("text", ""));
  // Neither foreign text appears. The two closing updates both carry the whole final text and not
  // a remainder.
  EXPECT_THAT(texts, ElementsAre("first", " and second", "all", "all"));
  const Json result = events.back()["result"];
  EXPECT_EQ(result["output"], "all");
  EXPECT_EQ(result["artifacts"].size(), 1U);
  EXPECT_EQ(result["artifacts"][0]["relativePath"], "events/live.txt");
  // The directory from the event wins over the one that the handle named.
  EXPECT_EQ(result["remoteWorkingDirectory"], "/remote/openclaw/events");
  // A failed export costs the task a warning, not its success, and the files known from events are
  // kept.
  EXPECT_EQ(result["artifactWarnings"], json(R"(["export broke"])"));
}

// The gateway streams a reply as it writes it, each piece twice and with the whole text so far.
TEST_F(GatewayTask, GivesItsClientEachPieceOnceAndTheReplyAsWritten) {
  const Json handle = running(turn("s1"));
  const std::string runID = handle["runId"];
  const auto probe = [&](std::vector<std::string> pieces, Json reply) {
    // The pieces and the reply are captured by copy because the fake keeps this answer after probe
    // has returned and its parameters are gone.
    fake.on("agent.wait", Answer{.later = [&, pieces, reply]() -> shared::awaitable<Json> {
      for (const std::string& piece : pieces) fake.streamRun(runID, piece);
      co_return *FakeGateway::ok(reply).reply;
    }});
    return bridge()->stream(rpcRequest("quillmesh.tasks.get", {{"runId", runID}})).rest();
  };
  // A wait that times out means that the run goes on, so the next probe continues the same reply.
  const Json timeout = {{"runId", runID}, {"status", "timeout"}};
  std::vector<Json> events = probe({"slow"}, timeout);
  // A braced list is evaluated from left to right, so the probe with two pieces runs before the
  // empty one. The empty one must add no delta, which shows that a new stream does not repeat old
  // text.
  for (const auto& more : {probe({" reply", " part"}, timeout), probe({}, timeout)}) {
    events.insert(events.end(), more.begin(), more.end());
  }
  // This probe sees the last piece and the end of the run, but no final chat event.
  const std::vector<Json> last =
      probe({" three"}, {{"runId", runID}, {"status", "ok"}, {"endedAt", 1}});
  events.insert(events.end(), last.begin(), last.end());

  std::vector<std::string> deltas;
  for (const Json& update : updates(events)) {
    if (update["type"] == "delta") deltas.push_back(update["delta"]);
  }
  // These come from four separate streams. What was already delivered is remembered by the task
  // between gets.
  EXPECT_THAT(deltas, ElementsAre("slow", " reply", " part", " three"));
  // With no final chat event, the output is put together from the pieces: "slow", " reply", "
  // part" and " three".
  expectMembers(last.back()["result"],
                R"({"status":"completed","output":"slow reply part three"})");

  // A run that ends within the probe, as the gateway ends it: the terminal update and the result
  // have the whole reply.
  const std::string other = running(turn("s2"))["runId"];
  // endRun completes the reply: "gateway" is already out, and the rest arrives as " po" and "ng"
  // before the end of the run.
  fake.on("agent.wait", Answer{.later = [&]() -> shared::awaitable<Json> {
    fake.streamRun(other, "gateway");
    fake.endRun(other, " pong");
    co_return *FakeGateway::ok({{"status", "ok"}, {"endedAt", 1}}).reply;
  }});
  std::vector<std::string> texts;
  for (const Json& update :
       updates(bridge()->stream(rpcRequest("quillmesh.tasks.get", {{"runId", other}})).rest())) {
    // Joins event and text so that one list checks the kind, the content and the order of the
    // updates.
    texts.push_back(update.value("event", "") + ":" + update.value("text", ""));
  }
  EXPECT_THAT(texts, ElementsAre("delta:gateway", "delta: po", "delta:ng",
                                 "completed:gateway pong", "completed:gateway pong"));
}

TEST_F(GatewayTask, IsFoundByAnyPartOfItsHandle) {
  // Two tasks are needed: with one, a lookup that ignored the key would still find the right task.
  const Json first = running(turn("s1"));
  const Json second = running(turn("s2"));
  for (const char* key : {"sessionId", "runId", "turnId", "threadId", "artifactScope"}) {
    const Json answer = get({{key, second[key]}});
    EXPECT_EQ(answer["turnId"], second["turnId"]) << key;
  }
  // The run id wins over the other keys.
  EXPECT_EQ(get({{"threadId", "thread-s2"}, {"runId", first["runId"]}})["turnId"], first["turnId"]);
  // A run id by itself is not enough to attach to an unknown run; that takes an artifact scope as
  // well.
  EXPECT_EQ(get({{"runId", "nothing"}}), json(R"({"status":"not_found"})"));
}

TEST_F(GatewayTask, IsReattachedAfterARestartFromAHandleOfTheBridgesShape) {
  const Json handle = running(turn("s1"));
  // The run ends while no get is made, so its outcome has to come from the gateway after the
  // restart.
  fake.endRun(handle["runId"]);
  restart();
  // Each scope breaks one rule of the form tasks/key/run: a parent segment, a leading slash, a
  // backslash, an empty segment, another first word, or a segment too many.
  for (const char* scope : {"tasks/../x", "/tasks/k/r", "tasks/k\\\\x/r", "tasks//r", "other/k/r",
                            "tasks/k/r/x"}) {
    // The run id is real, so the scope alone is the cause of the refusal.
    const Json bad = {{"runId", handle["runId"]}, {"artifactScope", scope}};
    EXPECT_EQ(get(bad), json(R"({"status":"not_found"})")) << scope;
    EXPECT_EQ(cancel(bad), json(R"({"accepted":false,"status":"not_found"})")) << scope;
  }
  const std::size_t seen = fake.requests().size();
  const Json answer = get({{"runId", handle["runId"]}, {"artifactScope", handle["artifactScope"]}});
  // The handle names no session, so one is derived from the run id and also serves as the session
  // key. The run id stands in for the turn id too.
  const std::string session = "openclaw:" + handle["runId"].get<std::string>();
  expectMembers(answer, R"({"status":"completed","output":"pong","resolvedGatewayProviderId":"openclaw"})");
  EXPECT_EQ(answer["sessionId"], session);
  EXPECT_EQ(answer["openclawSessionKey"], session);
  EXPECT_EQ(answer["turnId"], handle["runId"]);
  // The new bridge has no memory of the outcome, so it must ask the gateway.
  EXPECT_THAT(methodsAfter(fake, seen), testing::Contains("agent.wait"));

  // The budget is given as text and must come back as the number 45, as it would be lost if only
  // numbers were read.
  const Json budget = {{"runId", "run-2"}, {"artifactScope", "tasks/k/run-2"},
                       {"runtimeBudgetMinutes", "45"}, {"taskLoadClass", "short_task"}};
  const Json reattached = get(budget);
  expectMembers(reattached, R"({"status":"running","runtimeBudgetMinutes":45,
      "taskLoadClass":"short_task","relativeArtifactDirectory":"tasks/k/run-2","scopeKind":"task"})");
}

TEST_F(GatewayTask, IsCancelledOnTheGatewayAndStaysSo) {
  // Matters for the silent gateway at the end of this test, where the cancel would otherwise be
  // held up for longer.
  options.timings.tasks.cancelTimeout = 200ms;
  const Json handle = running(turn("s1"));
  const std::string runID = handle["runId"];
  std::size_t seen = fake.requests().size();
  const Json cancelled = cancel({{"sessionId", "s1"}});
  expectMembers(cancelled, R"({"status":"cancelled","accepted":true})");
  EXPECT_EQ(cancelled["task"]["progress"],
            json(R"({"stage":"cancelled","message":"OpenClaw task cancelled","terminal":true})"));
  EXPECT_EQ(cancelled["progress"]["terminal"], true);
  // A gateway without agent.cancel is asked to abort the run.
  EXPECT_EQ(methodsAfter(fake, seen), (std::vector<std::string>{"agent.cancel", "chat.abort"}));
  // agent.cancel is given the run id alone, while chat.abort also needs the session key.
  EXPECT_EQ(fake.requests("agent.cancel")[0].params(), (Json{{"runId", runID}}));
  EXPECT_EQ(fake.requests("chat.abort")[0].params(),
            (Json{{"runId", runID}, {"sessionKey", "agent:main:s1"}}));

  seen = fake.requests().size();
  expectMembers(get({{"runId", runID}}), R"({"status":"cancelled"})");
  EXPECT_EQ(methodsAfter(fake, seen), std::vector<std::string>());
  expectMembers(cancel({{"runId", runID}}), R"({"status":"cancelled","accepted":true})");
  // Cancelling again is accepted and passed on to the gateway once more, unlike the get, which
  // answers from what the bridge holds.
  EXPECT_EQ(fake.requests("agent.cancel").size(), 2U);

  // A handle that names another run changes nothing; an ended task stays as it ended.
  const Json other = running(turn("s2"));
  // Both ids must fit the same task. The session exists but its run is a different one, so the
  // task is left running.
  expectMembers(cancel({{"sessionId", "s2"}, {"runId", "another"}}),
                R"({"status":"running","accepted":false})");
  fake.endRun(other["runId"]);
  expectMembers(get({{"sessionId", "s2"}}), R"({"status":"completed"})");
  // Accepted is true here as well, so it does not mean that the run was stopped; the status tells
  // how the task ended.
  expectMembers(cancel({{"sessionId", "s2"}}), R"({"status":"completed","accepted":true})");
  EXPECT_EQ(get({{"sessionId", "s2"}})["result"]["status"], "completed");

  // The answer does not wait on a gateway that keeps silent past the limit.
  fake.on("agent.cancel", Answer());
  running(turn("s3"));
  // A default Answer gives no reply, so this returns after the 200 ms limit, and the task counts
  // as cancelled without the gateway's word.
  expectMembers(cancel({{"sessionId", "s3"}}), R"({"status":"cancelled","accepted":true})");
  EXPECT_EQ(cancel({{"sessionId", "none"}}), json(R"({"accepted":false,"status":"not_found"})"));
}

TEST_F(GatewayTask, ANewerTurnEndsTheTaskThatItReplaces) {
  const Json first = running(turn("s1"));
  const Json second = running(turn("s1", {{"taskPrompt", "again"}}));
  // The replaced run is cancelled alongside the new turn, so the test waits. chat.abort is the
  // later of the two calls, which means that agent.cancel has been recorded by then.
  fake.await("chat.abort");
  EXPECT_EQ(fake.requests("agent.cancel")[0].params()["runId"], first["runId"]);
  const Json answer = get({{"sessionId", "s1"}});
  EXPECT_EQ(answer["turnId"], second["turnId"]);
  // The run that was replaced is no longer the session's.
  EXPECT_EQ(get({{"runId", first["runId"]}}), json(R"({"status":"not_found"})"));
}

TEST_F(GatewayTask, AsksTheGatewayToWaitForFilesOnlyWhenTheClientDoes) {
  const Json handle = running(turn("s1"));
  // Keeps the task running, so the second get probes again instead of answering a snapshot.
  fake.on("agent.wait", FakeGateway::ok(json(R"({"status":"timeout"})")));
  get({{"sessionId", "s1"}, {"waitForArtifacts", "yes"}});
  get({{"sessionId", "s1"}, {"waitForArtifacts", false}});
  const auto waits = fake.requests("agent.wait");
  ASSERT_EQ(waits.size(), 2U);
  // The text "yes" is read as true. The 20 in timeoutMs is the rig's probeWait of 20 ms.
  EXPECT_EQ(waits[0].params(), (Json{{"runId", handle["runId"]}, {"timeoutMs", 20}, {"waitForArtifacts", true}}));
  EXPECT_EQ(waits[1].params(), (Json{{"runId", handle["runId"]}, {"timeoutMs", 20}}));
}

// A single agent's result that names a task scope of OpenClaw gets that scope's files.
TEST_F(GatewayTask, GivesAFinishedScopedResultTheFilesOfItsScope) {
  FakePeerAgent agent;
  // Options are read when bridge() first builds the bridge, so this has to come before the first
  // call.
  options.env["HERMES_RPC_URL"] = agent.url(Wire::Http);
  agent.on("session.start", {.result = json(R"({"success":true,"output":"made it",
      "artifactScope":"tasks/agent:main:s1/r1","artifactDirectory":"/d","runId":"r1"})")});
  fake.setRunFiles(Json::array({kReport}));
  Json params = turn("s1");
  // Replaces the whole routing that turn() set, which would have sent the turn to the gateway.
  params["routing"] = {{"explicitExecutionTarget", "agent"}, {"explicitProviderId", "hermes"}};
  // The agent answers at once, so the response to session.start is already the finished result,
  // and no get is needed to fetch the files.
  const Json result = running(params);
  expectMembers(result, R"({"status":"completed","output":"made it"})");
  ASSERT_EQ(result["artifacts"].size(), 1U);
  EXPECT_THAT(result["artifacts"][0]["downloadUrl"].get<std::string>(), HasSubstr("&sig="));
  EXPECT_FALSE(result["artifacts"][0].contains("content"));
  // The session key and run id match the two parts of the scope, and a start of 0 sets no lower
  // limit by time.
  expectMembers(fake.requests("quillmesh.artifacts.export")[0].params(),
                R"({"openclawSessionKey":"agent:main:s1","runId":"r1","sinceUnixMs":0,
                    "artifactScope":"tasks/agent:main:s1/r1"})");
  // The files of a finished scope are just listed by the export; the snapshot step belongs to
  // tasks that the bridge ran on the gateway.
  EXPECT_TRUE(fake.requests("quillmesh.artifacts.collect-and-snapshot").empty());

  // Its session has no gateway task, and answers its snapshot.
  const Json snapshot = get({{"sessionId", "s1"}});
  // Progress is absent because it is kept for gateway tasks, yet the files found through the scope
  // are part of the session's snapshot.
  expectMembers(snapshot, R"({"status":"completed","progress":null})");
  EXPECT_EQ(snapshot["task"]["kind"], "single-agent");
  EXPECT_EQ(snapshot["result"]["output"], "made it");
  EXPECT_EQ(snapshot["artifacts"]["items"].size(), 1U);
}

}  // namespace
}  // namespace quillmesh::test
