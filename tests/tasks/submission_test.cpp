// A gateway turn handed to the OpenClaw gateway as a task, as the client and the gateway see it.
#include <thread>

#include "shared/crypto.h"
#include "tasks/gateway_task_rig.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
namespace fs = std::filesystem;

using GatewaySubmission = GatewayTaskRig;

// Runs session.start turns through a bridge whose gateway is a scripted fake, and checks both
// ends: the events the client reads and the requests the fake recorded. A turn first prepares its
// artifact directory, then goes out as chat.send, and the client is answered "running" as soon as
// the gateway accepts it. Tests that change the options do so before their first turn. The fake's
// request log grows over a whole test, so counts include earlier turns, and a scripted answer
// stays in force until it is reset.
TEST_F(GatewaySubmission, PreparesSendsAndAnswersRunning) {
  EventStream stream = bridge()->stream(rpcRequest("session.start", turn("s1")));
  const std::vector<Json> events = stream.rest();
  // Prepare has to come before chat.send, because the receipt sent with the chat quotes the
  // prepared directory. There is no second prepare here, since the gateway's run id equals the
  // turn id.
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"connect", "quillmesh.session.prepare",
                                                      "chat.send"}));
  const Json chat = fake.requests("chat.send")[0].params();
  // The turn id differs from run to run, so it is read from the request and everything below is
  // compared with it.
  const std::string turnID = chat["idempotencyKey"];
  EXPECT_THAT(turnID, testing::StartsWith("turn-"));
  // No run id from the gateway exists at this point, so the turn id stands in for runId, requestId
  // and externalTaskId alike.
  EXPECT_EQ(fake.requests("quillmesh.session.prepare")[0].params(),
            (Json{{"schemaVersion", 1}, {"appThreadKey", "thread-s1"},
                  {"openclawSessionKey", "agent:main:s1"}, {"runId", turnID},
                  {"requestId", turnID}, {"externalTaskId", turnID}, {"sessionId", "s1"},
                  {"threadId", "thread-s1"}}));
  const std::string directory = "/gateway/artifacts/tasks/agent:main:s1/" + turnID;
  EXPECT_EQ(chat["sessionKey"], "agent:main:s1");
  EXPECT_EQ(chat["message"], "say pong");
  // The newline on each side pins the whole line, so a longer path that merely starts with this
  // directory would not match.
  EXPECT_THAT(chat["systemProvenanceReceipt"].get<std::string>(),
              HasSubstr("\nartifactDirectory: " + directory + "\n"));

  ASSERT_EQ(events.front()["method"], "quillmesh.bridge.accepted");
  const std::vector<Json> seen = updates(events);
  // An assertion rather than an expectation, because the three updates are indexed right below.
  ASSERT_EQ(seen.size(), 3U);
  expectMembers(seen[0], R"({"event":"started"})");
  // This update is sent on admission, before the gateway has accepted the chat. The active count
  // of 1 is this task itself.
  EXPECT_EQ(seen[1], (Json{{"sessionId", "s1"}, {"threadId", "thread-s1"}, {"type", "status"},
                           {"event", "running"}, {"message", "OpenClaw gateway task admitted"},
                           {"pending", true}, {"error", false}, {"queue", {{"active", 1}}},
                           {"turnId", turnID}}));
  // The second "running" update follows the gateway's acceptance. Only from here on does the
  // client see the run id and the budget.
  expectMembers(seen[2], R"({"sessionId":"s1","threadId":"thread-s1","type":"status",
      "event":"running","message":"OpenClaw task accepted","pending":true,"error":false,
      "status":"running","runtimeBudgetMinutes":10})");
  EXPECT_EQ(seen[2]["runId"], turnID);
  // The budget appears in two units: 10 minutes * 60 * 1000 = 600000 ms.
  expectMembers(seen[2]["progress"], R"({"stage":"running","message":"OpenClaw task accepted",
      "budgetMs":600000,"lastProbeAtMs":-62135596800000,"terminal":false})");

  // The request's own answer closes the stream. Its status is "running", so the client must not
  // read success as the end of the task.
  const Json result = events.back()["result"];
  expectMembers(result, R"({"success":true,"status":"running","sessionId":"s1",
      "threadId":"thread-s1","appThreadKey":"thread-s1","openclawSessionKey":"agent:main:s1",
      "mode":"gateway-chat","resolvedGatewayProviderId":"openclaw","resolvedExecutionTarget":"gateway",
      "taskLoadClass":"short_task","runtimeBudgetMinutes":10,"scopeKind":"task",
      "remoteWorkspaceRefKind":"gateway-local"})");
  EXPECT_EQ(result["turnId"], turnID);
  EXPECT_EQ(result["runId"], turnID);
  EXPECT_EQ(result["artifactScope"], "tasks/agent:main:s1/" + turnID);
  // The directory is absolute, while the scope and the relative directory are the same path
  // without the leading "/gateway/artifacts/".
  EXPECT_EQ(result["artifactDirectory"], directory);
  EXPECT_EQ(result["relativeArtifactDirectory"], "tasks/agent:main:s1/" + turnID);
}

TEST_F(GatewaySubmission, FollowsTheGatewaysRunId) {
  // With the prefix, turn "turn-X" is accepted as run "run-turn-X", so the turn id and the run id
  // part ways.
  fake.setRunIdPrefix("run-");
  const Json result = running(turn("s1", {{"metadata", {{"taskLoadClass", "complex_long_chain_task"}}}}));
  // The run id is known only from the answer to chat.send, so the directory prepared under the
  // turn id is prepared again for the run.
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"connect", "quillmesh.session.prepare",
                                                      "chat.send", "quillmesh.session.prepare"}));
  const std::string runID = result["runId"];
  EXPECT_EQ(runID, "run-" + result["turnId"].get<std::string>());
  EXPECT_EQ(fake.requests("quillmesh.session.prepare")[1].params()["runId"], runID);
  // The result must point at the second directory. Keeping the first scope would name the turn id
  // instead of the run.
  EXPECT_EQ(result["artifactScope"], "tasks/agent:main:s1/" + runID);
  // The class given as complex_long_chain_task is reported under the name complex_chain_task,
  // which carries 60 minutes.
  expectMembers(result, R"({"taskLoadClass":"complex_chain_task","runtimeBudgetMinutes":60})");
}

// The session keeps the answer as its result; a turn that names no session has its task kept under
// its thread.
TEST_F(GatewaySubmission, KeepsTheAnswerAsTheSessionsResult) {
  const Json result = running(turn("s1"));
  // Naming a run that is not the session's gets the cancel refused, which makes it a way to read
  // the kept result without ending the task.
  const Json kept = cancel({{"sessionId", "s1"}, {"runId", "another"}});
  EXPECT_EQ(kept["accepted"], false);
  EXPECT_EQ(kept["result"], result);

  Json unnamed = turn("s2");
  unnamed.erase("sessionId");
  const Json handle = running(unnamed);
  // Without a sessionId the thread id takes its place, and the cancel below has to look the task
  // up by that id.
  EXPECT_EQ(handle["sessionId"], "thread-s2");
  const Json task = cancel({{"sessionId", "thread-s2"}, {"runId", "another"}});
  EXPECT_EQ(task["status"], "running");
  EXPECT_EQ(task["result"]["runId"], handle["runId"]);
  EXPECT_EQ(task["result"]["status"], "running");
}

TEST_F(GatewaySubmission, ConnectsOnceForConcurrentTasks) {
  // The client is fetched once before the threads start, so that all five share it and none of
  // them calls bridge().
  Client& client = bridge().client();
  std::vector<std::thread> clients;
  // The vector has its full size from the start and each thread writes only its own element, so no
  // lock is needed and nothing is moved meanwhile.
  std::vector<std::vector<Json>> streams(5);
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    clients.emplace_back([&, i] {
      streams[i] = client.stream(rpcRequest("session.start", turn(fmt::format("s{}", i)))).rest();
    });
  }
  // The streams and the fake's log may be read only after the joins.
  for (std::thread& thread : clients) thread.join();
  EXPECT_EQ(fake.requests("connect").size(), 1U);
  EXPECT_EQ(fake.requests("chat.send").size(), 5U);
  for (const auto& events : streams) {
    EXPECT_EQ(events.back()["result"]["status"], "running");
    // No task is ever reported as queued, so the default limits admit five at once.
    for (const Json& update : updates(events)) EXPECT_NE(update["event"], "queued");
  }
}

TEST_F(GatewaySubmission, ResendsOnceAfterALostConnection) {
  // The resend connects at once. A reconnect timer that fired first would have its attempt called
  // off by that connect, and the gateway would count both.
  options.timings.gateway.reconnectDelay = 1h;
  // The script takes itself off on its first call, so just the first chat.send loses the
  // connection and the resend gets the fake's normal answer.
  fake.on("chat.send", [this](const FakeGateway::Request&) {
    fake.reset("chat.send");
    return FakeGateway::Answer{.thenDrop = true};
  });
  EXPECT_EQ(running(turn("s1"))["status"], "running");
  // Two connects are expected: the one that was dropped and the one made for the resend.
  EXPECT_EQ(fake.requests("connect").size(), 2U);
  EXPECT_EQ(fake.requests("chat.send").size(), 2U);

  // This script stays in place, so the resend loses its connection as well and the turn fails.
  fake.on("chat.send", FakeGateway::Answer{.thenDrop = true});
  const Json refused = submit(turn("s2"));
  EXPECT_EQ(refused["error"]["message"],
            "OPENCLAW_GATEWAY_SOCKET_CLOSED: OpenClaw gateway connection closed during task "
            "execution");
  EXPECT_EQ(refused["error"]["data"], json(R"({"code":"OPENCLAW_GATEWAY_SOCKET_CLOSED",
      "originalCode":"SOCKET_CLOSED","originalError":"socket closed"})"));
  // Two sends from the first turn and two from the second. A further retry would make it five.
  EXPECT_EQ(fake.requests("chat.send").size(), 4U);
}

// Each way in which a submission fails, what the client gets and what the gateway saw.
TEST_F(GatewaySubmission, FailsWithTheGatewaysWordsAndGivesTheSlotBack) {
  // With one slot and no queue, a slot kept by a failed turn would have the next case refused as
  // busy instead of failing with its own error.
  options.yaml = "openclaw_gateway: {max_active: 1, max_queued: 0}";
  const struct {
    // Null for cases that are refused before anything is sent to the gateway; their list of
    // methods is empty.
    std::function<void(FakeGateway&)> script;
    Json params;
    Json error;
    std::vector<std::string> methods;  // after the first connect
  } cases[] = {
      {[](FakeGateway& g) {
         g.on("chat.send", FakeGateway::refuse("OPENCLAW_CHAT_FAILED", "openclaw chat failed"));
       },
       turn("a"), json(R"({"code":-32002,"message":"openclaw chat failed",
                          "data":{"code":"OPENCLAW_CHAT_FAILED"}})"),
       {"quillmesh.session.prepare", "chat.send"}},
      {[](FakeGateway& g) {
         // The gateway accepts the chat but names another session, so the mismatch shows only
         // after chat.send has gone out.
         g.on("chat.send", FakeGateway::ok(json(R"({"runId":"r","sessionKey":"agent:main:main"})")));
       },
       turn("a"), json(R"({"code":-32002,"message":"OPENCLAW_SESSION_MISMATCH: expected agent:main:a but OpenClaw accepted agent:main:main","data":{"code":"OPENCLAW_SESSION_MISMATCH",
"expectedSessionKey":"agent:main:a","acceptedSessionKey":"agent:main:main",
"expectedOpenClawKey":"agent:main:a","actualOpenClawKey":"agent:main:main"}})"),
       {"quillmesh.session.prepare", "chat.send"}},
      {nullptr, turn("a", {{"openclawSessionKey", " "}}),
       json(R"({"code":-32602,"message":"openclaw artifact prepare requires openclawSessionKey and runId"})"),
       {}},
      {nullptr, turn("a", {{"taskPrompt", " "}}),
       json(R"({"code":-32602,"message":"OPENCLAW_TASK_PROMPT_REQUIRED"})"), {}},
      {[](FakeGateway& g) { g.on("quillmesh.session.prepare", FakeGateway::ok(json(R"({"artifactScope":"s"})"))); },
       turn("a"), json(R"({"code":-32002,"message":"openclaw artifact prepare returned no scoped artifact directory"})"),
       {"quillmesh.session.prepare"}},
      // A gateway without the plugin names what it lacks.
      {[](FakeGateway& g) {
         g.on("quillmesh.session.prepare",
              FakeGateway::refuse("INVALID_REQUEST", "unknown method: quillmesh.session.prepare"));
       },
       turn("a"), json(R"({"code":-32002,"message":"unknown method: quillmesh.session.prepare",
                          "data":{"code":"INVALID_REQUEST"}})"),
       {"quillmesh.session.prepare"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.dump());
    // Scripts left by the previous case would otherwise decide this one, above all where the case
    // has no script of its own.
    for (const char* method : {"chat.send", "quillmesh.session.prepare"}) fake.reset(method);
    if (c.script) c.script(fake);
    // The log holds the requests of earlier cases too, so its length is noted here and that many
    // entries are cut off below.
    const std::size_t before = fake.requests().size();
    EXPECT_EQ(submit(c.params)["error"], c.error);
    std::vector<std::string> methods = fake.methods();
    methods.erase(methods.begin(), methods.begin() + static_cast<long>(before));
    // Only the case that opens the connection logs a connect, so it is dropped to keep the
    // expected lists alike.
    std::erase(methods, "connect");
    EXPECT_EQ(methods, c.methods);
    // The failed turn is recorded, and its slot is free for the next one.
    expectMembers(get({{"sessionId", "a"}}), R"({"status":"failed"})");
  }
  // The last case left prepare refused, and without this reset the turn below would fail too.
  for (const char* method : {"chat.send", "quillmesh.session.prepare"}) fake.reset(method);
  EXPECT_EQ(running(turn("b"))["status"], "running");
  EXPECT_THAT(fake.methods(), testing::Not(testing::Contains("agent.wait")));
}

// Reads a stream's session updates until one that the gate sent comes.
Json awaitQueued(EventStream& stream) {
  // Events read here are used up, so a later rest() returns only what came after the queued
  // update.
  while (const std::optional<Json> event = stream.next()) {
    // The default covers messages without a method, such as the final answer. The params are
    // looked at only once the method matches.
    if (event->value("method", "") == "session.update" && (*event)["params"]["event"] == "queued") {
      return (*event)["params"];
    }
  }
  // Throwing makes the test fail at this point instead of going on with an empty update.
  throw std::runtime_error("the stream ended unqueued");
}

TEST_F(GatewaySubmission, QueuesAtTheGateAndRefusesWhenBusy) {
  // The first task holds the only slot and the late one the only queue place. In 250 ms there is
  // room for about six reports at 40 ms each, and the test asks for just two.
  options.yaml = "openclaw_gateway: {max_active: 1, max_queued: 1, queue_timeout: 250ms}";
  options.timings.tasks.monitorInterval = 10ms;
  options.timings.tasks.queueStatusTick = 40ms;
  running(turn("first"));

  // One that waits too long is refused, having been told of its place on joining and since.
  EventStream late = bridge()->stream(rpcRequest("session.start", turn("late")));
  const Json queued = awaitQueued(late);
  // The turn id is not known in advance and is compared with itself; the other members have to
  // match exactly.
  EXPECT_EQ(queued, (Json{{"sessionId", "late"}, {"threadId", "thread-late"}, {"type", "status"},
                          {"event", "queued"}, {"message", "OpenClaw gateway task queued"},
                          {"pending", true}, {"error", false},
                          {"queue", {{"position", 1}, {"queued", 1}}},
                          {"turnId", queued["turnId"]}}));
  const std::vector<Json> rest = late.rest();
  EXPECT_GE(updates(rest).size(), 2U);
  // Nothing ahead of the task leaves the queue, so every report repeats position 1 of 1.
  for (const Json& update : updates(rest)) EXPECT_EQ(update["queue"], queued["queue"]);
  EXPECT_EQ(rest.back()["error"],
            json(R"j({"code":-32002,"message":"OPENCLAW_GATEWAY_BUSY: OpenClaw gateway is busy (queue_timeout)",
                      "data":{"code":"OPENCLAW_GATEWAY_BUSY","reason":"queue_timeout"}})j"));
  // The single send is the first task's. The refused one never reached the gateway.
  EXPECT_EQ(fake.requests("chat.send").size(), 1U);
}

TEST_F(GatewaySubmission, RefusesWhenFullAndRunsTheWaitingTaskOnceTheSlotIsFree) {
  // Long enough that the waiting one is never refused for its wait, however slow the run.
  options.yaml = "openclaw_gateway: {max_active: 1, max_queued: 1, queue_timeout: 1h}";
  options.timings.tasks.monitorInterval = 10ms;
  options.timings.tasks.queueStatusTick = 40ms;
  const Json first = running(turn("first"));

  // While one waits the queue is full; once the running task ends, the waiting one runs.
  EventStream next = bridge()->stream(rpcRequest("session.start", turn("next")));
  // The next task must be seen in the queue before another is submitted; otherwise that one could
  // take the queue place itself.
  awaitQueued(next);
  const Json full = submit(turn("full"));
  EXPECT_EQ(full["error"]["data"], json(R"({"code":"OPENCLAW_GATEWAY_BUSY","reason":"queue_full"})"));
  EXPECT_FALSE(full.contains("result"));
  EXPECT_EQ(fake.requests("chat.send").size(), 1U);
  // The end is signalled under the gateway's run id, and it is what frees the slot for the waiting
  // task.
  fake.endRun(first["runId"]);
  const std::vector<Json> admitted = next.rest();
  std::vector<std::string> events;
  for (const Json& update : updates(admitted)) events.push_back(update["event"]);
  std::erase(events, "queued");  // reports that came before the slot did
  EXPECT_THAT(events, ElementsAre("running", "running"));  // admitted, accepted
  EXPECT_EQ(updates(admitted).back()["message"], "OpenClaw task accepted");
  EXPECT_EQ(admitted.back()["result"]["status"], "running");
  EXPECT_EQ(fake.requests("chat.send").size(), 2U);
}

TEST_F(GatewaySubmission, WritesInlineAttachmentsBeforeTheFirstRequest) {
  TempDir work;
  // The attachment with an empty path is dropped, leaving one given by path and one given by
  // content.
  const Json params = turn("s1", {{"workingDirectory", work.path().string()},
                                  {"attachments", {{{"path", ""}}, {{"name", "notes"}, {"path", "/p/notes.md"}}}},
                                  {"inlineAttachments",
                                   {{{"name", "prompt.png"}, {"mimeType", "image/png"},
                                     {"content", shared::base64Encode("PNG")}}}}});
  std::string seenOnPrepare;
  fake.on("quillmesh.session.prepare", [&](const FakeGateway::Request& request) {
    // Only the first prepare is refused, so the same params can succeed further down.
    fake.reset("quillmesh.session.prepare");
    const std::string turnID = request.params()["runId"];
    // Reading the file inside the handler proves that it was on disk before the gateway was asked
    // for anything. Its name is the two-digit number and the given name, in a directory of its own
    // for each turn.
    seenOnPrepare = readFile(work.path() / ".quillmesh/attachments" / turnID / "01-prompt.png");
    return FakeGateway::refuse("BROKEN", "prepare broke");
  });
  EXPECT_EQ(submit(params)["error"]["message"], "prepare broke");
  EXPECT_EQ(seenOnPrepare, "PNG");
  // A turn that fails takes its files with it.
  EXPECT_TRUE(fs::is_empty(work.path() / ".quillmesh/attachments"));

  const Json result = running(params);
  const std::string file = (work.path() / ".quillmesh/attachments" /
                            result["turnId"].get<std::string>() / "01-prompt.png").string();
  // The failed turn stopped at prepare, so the first recorded chat.send belongs to this one.
  const Json chat = fake.requests("chat.send")[0].params();
  // Both kinds end up in one list, with the MIME type as description. The size is that of the
  // decoded content, 3 bytes for "PNG", not of its base64 text.
  EXPECT_EQ(chat["attachments"],
            (Json{{{"name", "notes"}, {"description", ""}, {"path", "/p/notes.md"}},
                  {{"name", "prompt.png"}, {"description", "image/png"}, {"path", file},
                   {"sizeBytes", 3}, {"source", "inlineAttachment"}}}));
  // The agent learns the paths from the message too, placed ahead of the prompt.
  EXPECT_EQ(chat["message"], "User-selected local attachments:\n- notes: /p/notes.md\n- prompt.png: " +
                                 file + "\n\nsay pong");
  EXPECT_FALSE(chat.contains("inlineAttachments"));
  // An accepted turn keeps its files, since the agent is given only their paths and the run is
  // still going.
  EXPECT_EQ(readFile(file), "PNG");

  const Json tooLarge = turn("s2", {{"workingDirectory", work.path().string()},
                                    {"inlineAttachments", {{{"name", "big"}, {"content", "%%%"}}}}});
  // The percent sign is outside the base64 alphabet, so the turn is refused as invalid params,
  // naming the attachment.
  EXPECT_EQ(submit(tooLarge)["error"],
            json(R"({"code":-32602,"message":"OPENCLAW_ATTACHMENT_INVALID_BASE64: big"})"));
}

}  // namespace
}  // namespace quillmesh::test
