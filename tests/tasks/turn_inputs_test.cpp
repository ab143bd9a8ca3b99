// What a gateway turn's params make of its message, its class, its scope and its chat events.
#include <gmock/gmock.h>

#include "tasks/artifact_merge.h"
#include "tasks/artifact_scope.h"
#include "tasks/chat_params.h"
#include "tasks/collector.h"
#include "tasks/task_views.h"
#include "tasks/turn_text.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

using namespace tasks;

// Feeds JSON params, gateway payloads and events to the task functions and compares what they
// return, with no gateway or bridge running. The params yield the message, the artifact contract
// and scope, the runtime class and the writable workspace, and the gateway's answers are checked
// against or merged into them. Chat events take two paths: the collector gathers the run's output,
// while the session update function turns the same events into what the client sees. Only the
// collector and the record of sent text carry state from one event to the next.
TEST(TurnText, FindsTheMessageOfAnyShape) {
  // Blank texts are passed over and the search goes on to the next source, so a blank taskPrompt
  // and an empty prompt lead to the message. Parts of one value are joined by newlines. Among
  // messages a user's text wins, "Human" counting as a user, and an assistant's text is taken only
  // when no user has any. Numbers and booleans give no text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"taskPrompt":" say pong "})", "say pong"},
      {R"({"taskPrompt":{"text":"one","content":["two"," "]}})", "one\ntwo"},
      {R"({"taskPrompt":" ","prompt":"","message":{"value":"m"}})", "m"},
      {R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","content":"a"}]})", "u"},
      {R"({"messages":[{"role":"Human","parts":[{"text":"h"}]},{"role":"user","content":" "}]})",
       "h"},
      {R"({"messages":[{"role":"assistant","content":"a"}],"input":"i"})", "a"},
      {R"({"messages":[], "input":7, "content":[{"text":"c"}]})", "c"},
      {R"({"prompt":true})", ""},
  };
  for (const auto& [params, message] : cases) {
    EXPECT_EQ(openClawCurrentTurnMessage(json(params)), message) << params;
  }
  // The first prompt asks for a document split into chapters, pictures for each and a pdf.
  // Mentioning a pdf and images, as the second does, is not enough.
  EXPECT_TRUE(isOpenClawLongArtifactTask("把文档拆分成多个章节，每章用 gpt images2 配图，输出 pdf"));
  EXPECT_FALSE(isOpenClawLongArtifactTask("make a pdf with images"));
}

TEST(TurnText, RefusesAnotherAcceptedSessionKey) {
  // An empty result means accepted. An answer without a session key, or one that is not an object,
  // cannot contradict the expected key and passes.
  EXPECT_FALSE(validateOpenClawAcceptedSessionKey(json(R"({"runId":"r"})"), "agent:main:a"));
  EXPECT_FALSE(validateOpenClawAcceptedSessionKey(json(R"({"sessionKey":" k "})"), "k"));
  EXPECT_FALSE(validateOpenClawAcceptedSessionKey(json("[1]"), "k"));
  // The expected key is trimmed as well, so the message and the data show "k" without its spaces.
  const auto mismatch =
      validateOpenClawAcceptedSessionKey(json(R"({"sessionKey":"agent:main:main"})"), " k ");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->Code, -32002);
  EXPECT_EQ(mismatch->Message, "OPENCLAW_SESSION_MISMATCH: expected k but OpenClaw accepted agent:main:main");
  EXPECT_EQ(mismatch->Data, json(R"({"code":"OPENCLAW_SESSION_MISMATCH","expectedSessionKey":"k",
      "acceptedSessionKey":"agent:main:main","expectedOpenClawKey":"k",
      "actualOpenClawKey":"agent:main:main"})"));
}

TEST(ArtifactScope, IsPreparedAndToldToTheAgent) {
  // The list of directories holds a duplicate that differs only by spaces, an empty entry and a
  // number, to show how each is treated.
  const Json params = json(R"({"threadId":"thread-openclaw","sessionId":"s",
      "metadata":{"taskLoadClass":"complex_long_chain_task","quillmeshTaskArtifactContract":
        {"expectedArtifactDirs":["assets/images/"," assets/images/ ","","reports/",3]}}})");
  // The source message comes from the chat params given second; the turn's own params have none.
  const openClawArtifactContract contract =
      openClawArtifactContractForParams(params, json(R"({"message":"go"})"));
  EXPECT_TRUE(contract.ComplexLongChain);
  EXPECT_EQ(contract.SourceMessage, "go");
  // Entries are trimmed, then empties and repeats are dropped, and the order of first appearance
  // is kept. The number 3 becomes the text "3".
  EXPECT_THAT(contract.ExpectedArtifactDirs, testing::ElementsAre("assets/images/", "reports/", "3"));
  // The key and the run id are trimmed, and the run id fills three members.
  EXPECT_EQ(openClawSessionPrepareParams(params, " key ", " run ", contract),
            json(R"({"schemaVersion":1,"appThreadKey":"thread-openclaw","openclawSessionKey":"key",
                     "runId":"run","requestId":"run","externalTaskId":"run","sessionId":"s",
                     "threadId":"thread-openclaw",
                     "expectedArtifactDirs":["assets/images/","reports/","3"]})"));
  // The contract's own key goes before the thread id, and "main" is the last resort.
  EXPECT_EQ(openClawAppThreadKey(json(R"({"metadata":{"quillmeshTaskArtifactContract":
      {"appThreadKey":"c"}},"threadId":"t"})")), "c");
  EXPECT_EQ(openClawAppThreadKey(json("{}")), "main");

  // A scope without a directory is no use to the agent, so nothing is returned.
  EXPECT_FALSE(openClawPreparedArtifactScopeFromPayload(json(R"({"artifactScope":"tasks/k/r"})")));
  // The apostrophe in the path is there to test the shell quoting further down.
  const auto scope = openClawPreparedArtifactScopeFromPayload(
      json(R"({"artifactScope":"tasks/k'1/r","artifactDirectory":"/a/tasks/k'1/r",
               "remoteWorkingDirectory":"/a"})"));
  ASSERT_TRUE(scope);
  // The payload names no kind, so "task" is filled in.
  EXPECT_EQ(scope->ScopeKind, "task");
  Json chat = {{"systemProvenanceReceipt", "earlier"}};
  // The block is added after the receipt already there, with a blank line between, so the earlier
  // provenance is not lost.
  applyOpenClawPreparedArtifactToChatParams(chat, scope.get(), "k'1", "r", contract);
  const std::string receipt = chat["systemProvenanceReceipt"];
  EXPECT_THAT(receipt, testing::StartsWith("earlier\n\nQuillMesh task artifact context:\n"));
  // Inside single quotes an apostrophe has to be written as '"'"': close the quotes, give the
  // apostrophe in double quotes, open them again. The shell then reads /a/tasks/k'1/r. Unquoted,
  // the apostrophe would open a string and break the command.
  EXPECT_THAT(receipt, testing::HasSubstr(
      "\n  export QUILLMESH_TASK_ARTIFACT_DIR='/a/tasks/k'\"'\"'1/r'\n"));
  // The cd line is quoted for the shell, while the lines after it give the same path as plain
  // text.
  EXPECT_THAT(receipt, testing::HasSubstr("\n  cd '/a/tasks/k'\"'\"'1/r'\nartifactDirectory: "
                                          "/a/tasks/k'1/r\nartifactScope: tasks/k'1/r\n"
                                          "remoteWorkingDirectory: /a\n\nComplex QuillMesh"));
  EXPECT_THAT(receipt, testing::EndsWith("present in artifactDirectory."));
  // The receipt is the only member touched; the scope does not appear as members of its own in the
  // chat params.
  EXPECT_EQ(chat.size(), 1U);

  // Members that are present win, even an empty one: the relative directory stays "" and only what
  // is absent gets filled in.
  Json result = {{"artifactScope", "mine"}, {"relativeArtifactDirectory", ""}};
  applyOpenClawPreparedArtifactToResult(result, scope.get());
  EXPECT_EQ(result, json(R"({"artifactScope":"mine","relativeArtifactDirectory":"",
      "artifactDirectory":"/a/tasks/k'1/r","scopeKind":"task","remoteWorkingDirectory":"/a"})"));
}

TEST(RuntimePolicy, ClassesTheTurn) {
  // Each row settles one question of precedence. A known class at the top level goes before the
  // metadata, and the contract's class applies when neither gives one. "Long_Task" is not matched
  // because of its capitals, so the prompt decides. Without a class, a pdf alone makes a long task
  // and ffmpeg with a pdf a complex one. One attachment by path leaves "say pong" short, but an
  // inline one beside it makes it long.
  const struct {
    const char* params;
    const char* chat;
    const char* contractClass;
    std::string expected;
  } cases[] = {
      {R"({"taskPrompt":"say pong"})", "{}", "", "short_task"},
      {"{}", R"({"message":"render with ffmpeg into a pdf"})", "", "complex_chain_task"},
      {"{}", R"({"message":"write a PDF"})", "", "long_task"},
      {R"({"attachments":[{"path":"/a"}],"inlineAttachments":[{}]})", R"({"message":"say pong"})",
       "", "long_task"},
      {R"({"attachments":[{"path":"/a"}]})", R"({"message":"say pong"})", "", "short_task"},
      {R"({"taskLoadClass":"Long_Task","taskPrompt":"x"})", "{}", "", "short_task"},
      {R"({"taskLoadClass":"long_task","metadata":{"taskLoadClass":"short_task"}})", "{}", "",
       "long_task"},
      {R"({"metadata":{"taskLoadClass":"complex_long_chain_task"}})", "{}", "odd",
       "complex_chain_task"},
      {"{}", "{}", "complex_long_chain_task", "complex_chain_task"},
  };
  for (const auto& c : cases) {
    const RuntimePolicy policy = openClawTaskRuntimePolicy(json(c.params), json(c.chat),
                                                           {.TaskLoadClass = c.contractClass});
    EXPECT_EQ(policy.taskLoadClass, c.expected) << c.params << c.chat;
    // The budget follows from the class alone: 10, 30 or 60 minutes.
    EXPECT_EQ(policy.runtimeBudgetMinutes,
              c.expected == "short_task" ? 10 : c.expected == "long_task" ? 30 : 60);
  }
}

TEST(WritableWorkspace, MovesTheOwnersAreaToTheAgentsWorkspace) {
  const Json params = json(R"({"workingDirectory":"/owners/u1/K","remoteWorkingDirectoryHint":
      "/owners/u1/K","taskPrompt":"look in /owners/u1/K/a.txt","prompt":7,"other":"/owners/u1/K"})");
  // The owner's path becomes root plus key, "/root/ws/" and "K" giving "/root/ws/K" without a
  // doubled slash. Paths inside the prompt text are rewritten too, so the agent is not sent to the
  // old place. A prompt that is not text and members such as "other" are left alone.
  EXPECT_EQ(withOpenClawWritableWorkspace(params, "K", "/root/ws/"),
            json(R"({"workingDirectory":"/root/ws/K","remoteWorkingDirectoryHint":"/root/ws/K",
                     "taskPrompt":"look in /root/ws/K/a.txt","prompt":7,"other":"/owners/u1/K"})"));
  // An app thread key that leaves nothing takes the owner path's last element.
  EXPECT_EQ(withOpenClawWritableWorkspace(params, "//", "/root")["workingDirectory"], "/root/K");
  // None of these roots names a usable workspace, so the params come back unchanged.
  for (const char* root : {"/", "", "."}) {
    EXPECT_EQ(withOpenClawWritableWorkspace(params, "K", root), params) << root;
  }
  // A directory elsewhere is not rewritten, and neither is a bare "/owners", which has no owner or
  // key below it.
  const Json outside = json(R"({"workingDirectory":"/home/u","remoteWorkingDirectoryHint":"/owners"})");
  EXPECT_EQ(withOpenClawWritableWorkspace(outside, "K", "/root"), outside);
}

// A push of the gateway session, as the collector sees it.
Json push(const char* event, const Json& payload) {
  // The event name and its payload sit one level down, under "event" in the params.
  return shared::NotificationEnvelope("quillmesh.gateway.push",
                                      {{"event", {{"event", event}, {"payload", payload}}}});
}
// Parses the payload. Without this overload a literal would convert to a JSON string and the
// collector would see no object.
Json push(const char* event, const char* payload) { return push(event, json(payload)); }

TEST(ChatCollector, KeepsTheTextAndFilesOfItsRun) {
  openClawChatCollector collector;
  collector.observe(push("chat.run", R"({"state":"delta","assistantText":"one "})"));
  // A state without text adds nothing to the output and does not end the run.
  collector.observe(push("chat.run", R"({"state":"status"})"));
  // The raw chat event brings files and a directory but no text, and they are kept for the
  // artifact payload.
  collector.observe(push("chat", R"({"artifacts":[{"relativePath":"events/live.txt"}],
                                     "remoteWorkingDirectory":"/remote/openclaw/events"})"));
  // A notification that is not a push is ignored.
  collector.observe(shared::NotificationEnvelope("quillmesh.gateway.snapshot", {{"connected", true}}));
  collector.observe(push("chat.run", R"({"state":"delta","text":"two"})"));
  EXPECT_EQ(collector.output(), "onetwo");  // each text is trimmed
  EXPECT_FALSE(collector.isTerminal());
  // For the collector the state "final" ends the run even where "terminal" is false, and its text
  // replaces the pieces gathered so far instead of being added to them.
  collector.observe(push("chat.run", R"({"state":"final","terminal":false,"message":" done "})"));
  EXPECT_TRUE(collector.isTerminal());
  EXPECT_EQ(collector.output(), "done");
  EXPECT_EQ(collector.artifactPayload(),
            json(R"({"artifacts":[{"relativePath":"events/live.txt"}],
                     "remoteWorkingDirectory":"/remote/openclaw/events"})"));

  // A failed run is still reported as "completed", with only the error flag telling it apart, and
  // its text goes before the error message. Deltas stay pending.
  const std::pair<const char*, const char*> updates[] = {
      {R"({"state":"final","terminal":true,"assistantText":"gateway pong"})",
       R"({"type":"status","event":"completed","message":"gateway pong","delta":"gateway pong",
           "text":"gateway pong","pending":false,"error":false})"},
      {R"({"state":"Error","terminal":true,"errorMessage":"x","text":"t"})",
       R"({"type":"status","event":"completed","message":"t","delta":"t","text":"t",
           "pending":false,"error":true})"},
      {R"({"state":"delta","terminal":false,"assistantText":"streamed delta"})",
       R"({"type":"delta","event":"delta","delta":"streamed delta","text":"streamed delta",
           "pending":true,"error":false})"},
  };
  for (const auto& [payload, expected] : updates) {
    Json params = json(expected);
    // The ids passed to the function are the same in each case, so they are added here to the
    // expected params.
    params.update({{"sessionId", "s"}, {"threadId", "t"}, {"turnId", "u"}});
    EXPECT_EQ(openClawGatewaySessionUpdate(push("chat.run", payload), "s", "t", "u"),
              shared::NotificationEnvelope("session.update", params));
  }
  // A final event with neither text nor the terminal flag yields no update, unlike the collector,
  // which goes by the state.
  EXPECT_TRUE(openClawGatewaySessionUpdate(push("chat.run", R"({"state":"final"})"), "s", "t", "u")
                  .is_null());
  // Only chat.run events are passed on. Forwarding the raw chat event too would show the client
  // text from outside the run's own stream.
  EXPECT_TRUE(openClawGatewaySessionUpdate(push("chat", R"({"text":"raw"})"), "s", "t", "u").is_null());
  // Just certain states count as terminal: "succeeded" does not, while " OK " does once trimmed
  // and compared without regard to case.
  EXPECT_FALSE(isTerminalGatewayPayload(json(R"({"state":"succeeded"})")));
  EXPECT_TRUE(isTerminalGatewayPayload(json(R"({"state":" OK "})")));
}

// The gateway sends each piece twice, from two sources, each time with the whole text so far.
TEST(ChatCollector, MakesOneReplyOfTextsSentTwiceAndWhole) {
  // A text that begins with the last piece gives only what is new: after "pon", "pong from it"
  // sends "g from it". One already covered sends nothing, so the late "slow" after "slow reply" is
  // skipped. In the last row "Sec" does not go on from "first." and starts a new piece, which
  // "Second." then extends by "ond.".
  const struct {
    std::vector<std::pair<const char*, const char*>> texts;  // source, text
    const char* reply;
    std::vector<std::string> deltas;
  } cases[] = {
      {{{"agent", "pon"}, {"chat", "pon"}, {"agent", "pong from it"}, {"chat", "pong from it"}},
       "pong from it", {"pon", "g from it"}},
      // The chat events lag behind the agent's.
      {{{"agent", "slow"}, {"agent", "slow reply"}, {"chat", "slow"}, {"chat", "slow reply"},
        {"chat", "slow reply part"}, {"agent", "slow reply part"}},
       "slow reply part", {"slow", " reply", " part"}},
      // Pieces that do not go on from the last one are joined on, once for both sources.
      {{{"agent", "po"}, {"chat", "po"}, {"agent", "ng"}, {"chat", "ng"}}, "pong", {"po", "ng"}},
      {{{"agent", "first."}, {"agent", "Sec"}, {"agent", "Second."}}, "first.Second.",
       {"first.", "Sec", "ond."}},
  };
  for (const auto& [texts, reply, deltas] : cases) {
    openClawChatCollector collector;
    // The record of what was sent has to live as long as the run and be passed to each call. A
    // fresh one per row keeps the rows apart.
    session::SentGatewayReply sent;
    std::vector<std::string> streamed;
    for (const auto& [source, text] : texts) {
      const Json notification = push(
          "chat.run", {{"state", "delta"}, {"source", source}, {"assistantText", text}});
      collector.observe(notification);
      const Json update = openClawGatewaySessionUpdate(notification, "s", "t", "u", &sent);
      // Null means the client already has this text, as when the second source repeats the first.
      if (update.is_null()) continue;
      EXPECT_EQ(update["params"]["text"], update["params"]["delta"]);
      streamed.push_back(update["params"]["delta"]);
    }
    // The collector and the stream must agree: the deltas joined together give the same reply.
    EXPECT_EQ(collector.output(), reply) << reply;
    EXPECT_EQ(streamed, deltas) << reply;
    EXPECT_FALSE(collector.isTerminal());

    // The terminal update carries the whole text whatever went before, and it wins the output.
    const Json final = push("chat.run", {{"state", "final"}, {"source", "chat"}, {"terminal", true},
                                         {"assistantText", "all of it"}});
    collector.observe(final);
    EXPECT_EQ(collector.output(), "all of it");
    // The record does not shorten the terminal update, so a client that missed pieces still ends
    // up with the full text.
    EXPECT_EQ(openClawGatewaySessionUpdate(final, "s", "t", "u", &sent)["params"]["delta"],
              "all of it");
  }
}

TEST(ArtifactMerge, AppendsListsAndKeepsTheFirstScope) {
  // The "files" member starts as text, to show that a value of the wrong type gives way to the
  // list.
  Json result = {{"remoteWorkingDirectory", "/mine"}, {"files", "not a list"}};
  // The directory already set stays "/mine", while the missing scope kind is taken over, trimmed.
  // The empty artifacts list and the run id leave no trace in the result.
  mergeOpenClawArtifactPayload(result, json(R"({"remoteWorkingDirectory":"/theirs",
      "scopeKind":" task ","artifacts":[],"files":[1,{"path":"a"}],"warnings":["w"],
      "artifactWarnings":["x"],"runId":"r"})"));
  // The merge appends without looking for repeats, so the same file is listed twice.
  mergeOpenClawArtifactPayload(result, json(R"({"files":[{"path":"a"}],"warnings":[]})"));
  // Both kinds of warning end up in artifactWarnings, its own entries first and the plain warnings
  // after them.
  EXPECT_EQ(result, json(R"({"remoteWorkingDirectory":"/mine","scopeKind":"task",
      "files":[1,{"path":"a"},{"path":"a"}],"artifactWarnings":["x","w"]})"));
  // The files list has three entries, so the count is not simply its length.
  EXPECT_EQ(openClawArtifactPayloadCount(result), 2U);

  const session::openClawPreparedArtifactScope scope{.ArtifactScope = " tasks/k/r "};
  // An export asks for no content and adds the prepared scope, trimmed, and the expected
  // directories, so that the gateway looks in the right place.
  EXPECT_EQ(openClawArtifactCallParams(ArtifactCall::Export, "k", "r", 7, &scope,
                                       {.ExpectedArtifactDirs = {"a/"}}),
            json(R"({"openclawSessionKey":"k","runId":"r","sinceUnixMs":7,"maxFiles":64,
                     "maxInlineBytes":0,"includeContent":false,"artifactScope":"tasks/k/r",
                     "expectedArtifactDirs":["a/"]})"));
  // Without a scope or expected directories those members are left out rather than sent empty, and
  // this call does not mention content at all. A start time of 0 is still sent.
  EXPECT_EQ(openClawArtifactCallParams(ArtifactCall::CollectAndSnapshot, "k", "r", 0, nullptr, {}),
            json(R"({"openclawSessionKey":"k","runId":"r","sinceUnixMs":0,"maxFiles":64})"));
}

}  // namespace
}  // namespace quillmesh::test
