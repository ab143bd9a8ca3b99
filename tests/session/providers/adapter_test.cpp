/*
 * Drives session providers, for peer agents and for the Codex app server, against fakes over HTTP
 * and WebSocket, checking both what is sent and what comes back. A test scripts the fake with
 * on(), runs a turn through the blocking Adapter helper, then compares the outcome and the calls
 * or responses the fake recorded. A successful turn gives a JSON object and a failed one a JSON
 * string, so both can be compared by plain equality. Tests that need a turn in flight run it on a
 * second thread, wait on the fake's records and release held answers before collecting the result.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <future>

#include "fakes/fake_provider.h"
#include "session/providers/provider.h"
#include "shared/args.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using Answer = FakeProvider::Answer;

// An adapter driven from the test's thread. A turn gives its result, or its error as a text.
class Adapter {
 public:
  // A test names just the limits it is about, such as {.frameWait = 50ms}; the rest keep the
  // defaults of ProviderLimits.
  Adapter(std::string id, std::string url, session::providers::ProviderLimits limits = {})
      : adapter_(session::providers::newProviderCompat({.ProviderID = id, .Endpoint = url}, dialer_,
                                                       limits)) {}
  // The destructor body runs before the members are destroyed, so the runtime is stopped while the
  // dialer and the provider still exist.
  ~Adapter() { runtime_.stop(); }

  // Blocks until the turn ends. No sink is passed, so a test that needs the streamed updates has
  // to use startAside.
  Json start(std::string_view sessionID = "s", std::string_view threadID = "t") {
    return outcomeOf(adapter_->StartSession({sessionID, threadID, params, nullptr}));
  }
  Json message(std::string_view sessionID = "s", std::string_view threadID = "t") {
    return outcomeOf(adapter_->SendMessage({sessionID, threadID, params, nullptr}));
  }
  // Empty, or the error.
  std::string cancel(std::string sessionID) {
    const shared::Result<> cancelled = runtime_.blockOn(adapter_->CancelSession(sessionID));
    return cancelled ? "" : cancelled.error().message;
  }
  // Starts session "s" on a thread of its own, collecting its updates into `updates`.
  std::future<Json> startAside(Recorder<Json>* updates = nullptr) {
    // launch::async forces a real thread, so the test can cancel or send while the turn runs. The
    // future's destructor waits for that thread: release a held answer before the future goes
    // away, and keep `updates` and this object alive until then. `params` is read on that thread,
    // so change it only after get().
    return std::async(std::launch::async, [this, updates] {
      session::providers::SessionNotificationSink sink;
      if (updates != nullptr) sink = [updates](Json update) { updates->add(std::move(update)); };
      return outcomeOf(adapter_->StartSession({"s", "t", params, sink}));
    });
  }

  // Sent with every start and message until replaced, so one assignment can serve several turns.
  Json params = Json::object();

 private:
  // Folds both ends of a turn into one Json: the object on success, a string on failure. The error
  // is a variant; when it holds anything but a shared::Error the text is "no continuation", which
  // the Codex tests expect for a session bound to no thread.
  Json outcomeOf(shared::awaitable<session::providers::ProviderResult> turn) {
    const session::providers::ProviderResult result = runtime_.blockOn(std::move(turn));
    if (result) return *result;
    const auto* error = std::get_if<shared::Error>(&result.error());
    return error != nullptr ? error->message : "no continuation";
  }

  // The order of these members matters: they are built from the top and destroyed from the bottom,
  // so the dialer gets a finished runtime and the provider goes before the dialer it was given.
  shared::Runtime runtime_{1};
  shared::net::Dialer dialer_{runtime_, shared::Env()};
  std::unique_ptr<session::providers::ProviderCompat> adapter_;
};

TEST(ProviderEndpoint, IsNormalised) {
  // The id is matched by case: "opencode" turns ws into http and ends in /acp/rpc, while
  // "OpenCode" keeps ws and ends in /acp, as "hermes" does. Suffixes are completed and not
  // doubled, so /acp gains just /rpc, but for "hermes" a path ending in /acp/rpc still gains /acp.
  // User info, %2F, query and fragment survive, a unix address stays untouched, and a blank one
  // gives an empty string.
  const struct {
    std::string id, configured, expected;
  } cases[] = {
      {"opencode", " ws://127.0.0.1:1/acp ", "http://127.0.0.1:1/acp/rpc"},
      {"gemini", "wss://u:p@h.test/a%2Fb/?q=1#f", "https://u:p@h.test/a%2Fb/acp/rpc?q=1#f"},
      {"OpenCode", "ws://h.test", "ws://h.test/acp"},
      {"hermes", "WS://H.test/acp//", "ws://H.test/acp"},
      {"hermes", "ws://h.test/acp/rpc", "ws://h.test/acp/rpc/acp"},
      {"codex", "https://h.test/acp/rpc/", "https://h.test/acp/rpc"},
      {"codex", "http://[::1]:2?q", "http://[::1]:2/acp/rpc?q"},
      {"codex", "unix:///run/codex/", "unix:///run/codex/"},
      {"gemini", "ws://bad host", "http://bad host"},
      {"codex", "  ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::providers::resolveSingleAgentForwardEndpoint(
                  {.ProviderID = c.id, .Endpoint = c.configured}),
              c.expected);
  }
}

TEST(PeerAgent, ReadsEveryFormOfReply) {
  FakePeerAgent peer;
  Adapter adapter("hermes", peer.url(Wire::Http));
  // An error counts only as an object with members, so the text "ignored" and {} let the result
  // through, while a real error wins over a result beside it. An empty result falls back to the
  // payload, provided `ok` is the boolean true and not the text "true". Bytes after the object and
  // a foreign id do no harm over HTTP.
  const std::pair<std::string, Json> cases[] = {
      {R"({"id":"other","result":{"a":"b"},"error":"ignored"} trailing)", {{"a", "b"}}},
      {R"({"ok":true,"result":{},"payload":{"a":"b"},"error":{}})", {{"a", "b"}}},
      {R"({"ok":"true","payload":{"a":"b"}})", Json::object()},
      {R"({"result":["a"]})", Json::object()},
      {"null", Json::object()},
      {R"({"error":{"message":" no "},"result":{"a":"b"}})", "no"},
      {R"({"error":{"code":1}})", "upstream rpc error"},
  };
  for (const auto& [reply, expected] : cases) {
    peer.on("session.start", {.raw = reply});
    EXPECT_EQ(adapter.start(), expected) << reply;
  }
  const shared::net::Headers headers = peer.calls().all()[0].headers;
  EXPECT_EQ(headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(headers.get("Accept"), "application/json");
  EXPECT_FALSE(headers.has("Authorization"));

  // A status of 201 is a failure too. The body is one blank and 5000 x; the message keeps 2047 of
  // them, which is the first 2048 bytes with the blank then trimmed off.
  peer.on("session.start", {.raw = " " + std::string(5000, 'x'), .status = 201});
  EXPECT_EQ(adapter.start(), "rpc request failed (201): " + std::string(2047, 'x'));
}

// What an HTTP reply comes to when it is read whole into a tree.
Json outcomeReadWhole(std::string_view reply) {
  // Serves as the yardstick for the test below. The order of the checks is the rule: a decoding
  // fault first, then an error with members, then a result with members, then the payload.
  // Failures are returned as strings, in the same form as Adapter::outcomeOf gives them.
  const shared::Result<Json> whole = shared::parseJsonObject(reply, shared::Trailing::Ignore);
  if (!whole) return "failed to decode rpc response: " + whole.error().message;
  const Json& error = shared::member(*whole, "error");
  if (shared::hasMembers(error)) return shared::StringArg(error, "message", "upstream rpc error");
  const Json& result = shared::member(*whole, "result");
  if (shared::hasMembers(result)) return result;
  const Json& payload = shared::member(*whole, "payload");
  // Comparing with the boolean keeps a text such as "true" from counting as ok.
  if (shared::member(*whole, "ok") == true && shared::hasMembers(payload)) return payload;
  return Json::object();
}

// Replies with their members in every order, given twice, nested, faulty at every place and
// followed by other bytes come to what they came to when they were read whole.
TEST(PeerAgent, ReadsARepliesOutcomeAsAWholeReadingDoes) {
  std::vector<std::string> replies;
  std::string pieces[] = {R"("jsonrpc":"2.0")", R"("ok":true)", R"("payload":{"p":1})",
                          R"("result":{"text":"a","result":{"x":[1]}})", R"("result":{})"};
  // next_permutation stops after the last sorted order, so only a sorted start visits all 5! = 120
  // orders.
  std::ranges::sort(pieces);
  do {
    std::string reply = "{";
    for (const std::string& piece : pieces) reply += piece + ",";
    // Overwrites the comma left by the last piece.
    reply.back() = '}';
    replies.push_back(reply);
  } while (std::ranges::next_permutation(pieces).found);
  for (const char* error : {R"({"message":" no "})", R"({"code":1})", "{}", R"("down")",
                            R"({"message":{"text":1}})"}) {
    // Doubled braces are fmt's escape for single ones. The first form puts the error after a
    // usable result; the second gives `error` twice with null last, so both readings must agree on
    // which one counts.
    replies.push_back(fmt::format(R"({{"result":{{"a":"b"}},"error":{}}})", error));
    replies.push_back(fmt::format(R"({{"error":{},"result":{{"a":"b"}},"error":null}})", error));
  }
  const std::string sample =
      R"({"jsonrpc":"2.0","id":"req-1","result":{"text":"a\u00e9","n":[1,2.5,-3e2,true,null]},)"
      R"("extra":{"k":"v\"","e":[{}]}})";
  // Cuts the sample at every length, from nothing to the whole, and puts a control character, an
  // early closing brace or a digit in place of every byte.
  for (std::size_t at = 0; at <= sample.size(); ++at) {
    replies.push_back(sample.substr(0, at));
    for (const char stray : {'\x01', '}', '1'}) {
      // At the full length there is no byte left to replace, only the uncut sample to add.
      if (at == sample.size()) continue;
      replies.push_back(sample);
      replies.back()[at] = stray;
    }
  }
  for (const char* after : {" trailing", "}", "\x01", R"({"result":{"z":1}})", "\xff"}) {
    replies.push_back(sample + after);
  }
  // A member of 300 << 10 = 307200 bytes stands before the result. The three replies are a
  // complete one, one without its closing brace, and one with a stray byte between the large
  // member and the result. The second must still fail although its result was already readable.
  const std::string large = R"({"extra":")" + std::string(300 << 10, 'x') + '"';
  replies.push_back(large + R"(,"result":{"a":"b"}} )");
  replies.push_back(large + R"(,"result":{"a":"b"})");
  replies.push_back(large + "\x01" + R"(","result":{"a":"b"}})");

  FakePeerAgent peer;
  Adapter adapter("hermes", peer.url(Wire::Http));
  for (const std::string& reply : replies) {
    // The whole error text is compared, not just the fact of failing. The printed reply is cut to
    // 200 bytes because some are over 300 KB.
    peer.on("session.start", {.raw = reply});
    // The fake ends each reply with a line break.
    EXPECT_EQ(adapter.start(), outcomeReadWhole(reply + "\n")) << reply.substr(0, 200);
  }
}

TEST(PeerAgent, FailsClearlyOnAMisbehavingPeer) {
  // Both sizes are chosen around the limit of 4096 bytes used below. 5000 blanks break it in a
  // single reply, while one chatter frame of 3000 x fits and only two together, over 6000 bytes,
  // exceed the bound on streamed output.
  const std::string oversized(5000, ' ');
  const Json chatter = notification("session.update", {{"text", std::string(3000, 'x')}});
  const struct {
    Wire wire;
    Answer answer;
    std::string error;
  } cases[] = {
      {Wire::Http, {.raw = "<html>"}, "failed to decode rpc response: "},
      {Wire::Http, {.raw = "[1]"}, "failed to decode rpc response: "},
      {Wire::Http, {.raw = oversized}, "response body exceeds 4096 bytes"},
      {Wire::Http, {.hangUp = true}, ""},
      {Wire::WebSocket, {.raw = "\xFF"}, ""},
      {Wire::WebSocket, {.raw = "[1]"}, "failed to decode websocket rpc response: "},
      {Wire::WebSocket, {.raw = oversized}, "websocket: read limit exceeded"},
      {Wire::WebSocket, {.before = {chatter, chatter}}, "streamed output exceeds 4096 bytes"},
      {Wire::WebSocket, {.hangUp = true}, "websocket: "},
  };
  FakePeerAgent peer;
  for (const auto& c : cases) {
    peer.on("session.start", c.answer);
    // A new provider for each case keeps a broken connection from reaching the next one.
    const Json outcome = Adapter("hermes", peer.url(c.wire), {.maxBytes = 4096}).start();
    // get<std::string>() throws on anything but a string, so this has to stop the test first. For
    // cases with an empty expected error this is the whole check, since every string starts with
    // "".
    ASSERT_TRUE(outcome.is_string()) << outcome;
    EXPECT_THAT(outcome.get<std::string>(), StartsWith(c.error));
  }
}

TEST(PeerAgent, GivesUpOnSilence) {
  FakePeerAgent peer;
  // Two kinds of silence: a reply that is held back, and one whose id belongs to another call.
  // Over WebSocket the second must not be taken as the answer, so the wait runs out just the same.
  peer.on("session.start", {.held = true});
  peer.on("session.message", {.raw = R"({"id":"another","result":{"output":"not yours"}})"});
  Adapter socket("hermes", peer.url(Wire::WebSocket), {.frameWait = 50ms});
  EXPECT_EQ(socket.start(), shared::kDeadlineExceeded);
  EXPECT_EQ(socket.message(), shared::kDeadlineExceeded);
  // Over HTTP the bound is httpCall, not frameWait, yet the error text is the same.
  EXPECT_EQ(Adapter("hermes", peer.url(Wire::Http), {.httpCall = 50ms}).start(),
            shared::kDeadlineExceeded);
}

TEST(PeerAgent, ApprovesPermissionRequests) {
  FakePeerAgent peer;
  // Four frames precede the result: a request without an id, a null, and requests with the ids "p"
  // and 7, the last with blanks around its method. Just the two with ids can be answered, and the
  // null must not end the turn.
  peer.on("session.start", {.result = {{"output", "approved output"}},
                            .before = {json(R"({"method":"session/request_permission"})"), nullptr,
                                       json(R"({"id":"p","method":"session/request_permission"})"),
                                       json(R"({"id":7,"method":" request_permission "})")}});
  EXPECT_EQ(Adapter("hermes", peer.url(Wire::WebSocket)).start()["output"], "approved output");

  // The id goes back with its type kept, so 7 must not become "7".
  const auto approval = [](Json id) -> Json {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"result", {{"approved", true}, {"decision", "approved"}, {"behavior", "allow"}}}};
  };
  EXPECT_THAT(peer.responses().all(), ElementsAre(approval("p"), approval(7)));
}

TEST(Codex, BindsSessionsAndThreadsToCodexThreads) {
  FakeCodexAppServer codex;
  Adapter adapter("codex", codex.url(Wire::Http));
  // Before any start nothing is bound, so a message fails and a cancel succeeds, both without a
  // call to the server.
  EXPECT_EQ(adapter.message(), "no continuation");
  EXPECT_EQ(adapter.cancel("s"), "");
  EXPECT_THAT(codex.methods(), IsEmpty());

  // Blanks around the prompt and directory are trimmed. The attachment list is passed on whole,
  // including the stray 1, but the text lists just the entry with a name and path.
  adapter.params = json(R"({"taskPrompt":" hi ","workingDirectory":" /w ",
                            "attachments":[{"name":"a","path":"/w/a.txt"},1]})");
  EXPECT_EQ(adapter.start(), json(R"({"output":"pong","providerThreadId":"codex-thread-1"})"));
  const auto calls = codex.calls().all();
  ASSERT_THAT(codex.methods(), ElementsAre("thread/start", "turn/start"));
  EXPECT_EQ(calls[0].params, json(R"({"cwd":"/w"})"));
  EXPECT_EQ(calls[1].params, json(R"({"threadId":"codex-thread-1", "input":[{"type":"text",
      "text":"User-selected local attachments:\n- a: /w/a.txt\n\nhi",
      "attachments":[{"name":"a","path":"/w/a.txt"},1]}]})"));

  // The session is unknown but thread "t" is bound, so the thread alone finds codex-thread-1. A
  // message first resumes that thread, then starts the turn.
  EXPECT_EQ(adapter.message("unbound", "t")["providerThreadId"], "codex-thread-1");
  EXPECT_EQ(codex.calls().all()[2].params,
            json(R"({"threadId":"codex-thread-1","excludeTurns":true})"));
  // A second start does not reuse the binding: it opens a new thread and rebinds to it. If a
  // resume answers with another id, here "forked", that id is used for the turn and kept from then
  // on.
  EXPECT_EQ(adapter.start()["providerThreadId"], "codex-thread-2");
  codex.on("thread/resume", {.result = {{"threadId", "forked"}}});
  EXPECT_EQ(adapter.message()["providerThreadId"], "forked");
  EXPECT_EQ(codex.calls().all().back().params["threadId"], "forked");

  // Over HTTP the running turn has no id yet, so only its thread can be named.
  codex.on("turn/start", {.held = true});
  auto running = std::async(std::launch::async, [&] { return adapter.message(); });
  // Five turns of two calls each have been sent by now, so the tenth call is the held "turn/start"
  // and the turn is surely running.
  codex.calls().await(10);
  EXPECT_EQ(adapter.cancel("s"), "Invalid request: missing field `turnId`");
  EXPECT_EQ(codex.calls().all().back().method, "turn/interrupt");
  EXPECT_EQ(codex.calls().all().back().params, json(R"({"threadId":"forked"})"));
  // Must come before get(), which would otherwise wait for the held reply.
  codex.release();
  running.get();
  const std::size_t sent = codex.calls().size();
  EXPECT_EQ(adapter.cancel("s"), "");
  EXPECT_EQ(codex.calls().size(), sent) << "no turn runs";

  // Empty ids are never bound, so the start leaves nothing for the message to continue.
  adapter.start("", "");
  EXPECT_EQ(adapter.message("", ""), "no continuation");

  codex.on("thread/resume", {.error = {{"message", "gone"}}});
  EXPECT_EQ(adapter.message(), "gone");
  // A default answer carries no thread id. The start fails, and the failed start must leave no
  // binding behind, as the next message shows.
  codex.on("thread/start", Answer());
  EXPECT_EQ(adapter.start("new", "new"), "codex thread/start response missing thread id");
  EXPECT_EQ(adapter.message("new", "new"), "no continuation");
}

TEST(Codex, FailsATurnWithNothingToShow) {
  FakeCodexAppServer codex;
  codex.on("thread/start", {.result = {{"id", "c"}}});
  Adapter adapter("codex", codex.url(Wire::Http));
  // The second text is what the provider adds to the turn's result. A bare "ok" is not displayable
  // and turns into a failure, but a result that already has `success`, even null, or an
  // `errorMessage` is left alone. A summary fills a missing output, trimmed, yet does not replace
  // an empty one that is present.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"output":"ok"})", R"({"success":false,"error":"codex returned no displayable output",
                                 "message":"codex returned no displayable output"})"},
      {R"({"success":null})", "{}"},
      {R"({"errorMessage":"quota"})", "{}"},
      {R"({"summary":" done "})", R"({"output":"done"})"},
      {R"({"summary":"done","output":""})", "{}"},
  };
  for (const auto& [result, added] : cases) {
    codex.on("turn/start", {.result = json(result)});
    Json expected = json(result);
    expected.update(json(added));
    expected["providerThreadId"] = "c";
    EXPECT_EQ(adapter.start(), expected);
  }
}

TEST(Codex, WaitsForItsOwnTurnToComplete) {
  FakeCodexAppServer codex;
  Adapter adapter("codex", codex.url(Wire::WebSocket));
  const auto turn = [](std::string id, std::string status) -> Json {
    return {{"turn", {{"id", id}, {"status", status}}}};
  };
  const auto said = [](std::string text) {
    return notification("item/agentMessage/delta", {{"itemId", "m"}, {"delta", text}});
  };
  const auto completed = [](Json params) { return notification("turn/completed", params); };

  // Text sent before the reply counts, and the completion of "other" does not end the wait. The
  // output is "one " plus "two"; "late" comes after the turn's own completion and is left out.
  codex.on("turn/start", {.result = turn("mine", "RUNNING"),
                          .before = {said("one ")},
                          .after = {completed(turn("other", "completed")), said("two"),
                                    completed(turn("mine", "completed")), said("late")}});
  Json result = adapter.start();
  EXPECT_EQ(result["output"], "one two");
  EXPECT_EQ(result["turn"]["status"], "completed");

  // A completion that names no turn is taken as that of the running one.
  codex.on("turn/start", {.result = turn("mine", ""), .after = {said("x"), completed(nullptr)}});
  EXPECT_EQ(adapter.start()["output"], "x");

  // The reply already says completed, so no further notification may be waited for.
  codex.on("turn/start", {.result = turn("mine", "completed"), .before = {said("at once")}});
  EXPECT_EQ(adapter.start()["output"], "at once");

  // Fails even after successful turns, which shows that a later start sends "initialize" again.
  codex.on("initialize", {.error = {{"message", "unsupported client"}}});
  EXPECT_EQ(adapter.start(), "unsupported client");
}

TEST(Codex, GivesTheAnswerOnceAsWrittenAndAcceptsApprovals) {
  FakeCodexAppServer codex;
  Adapter adapter("codex", codex.url(Wire::WebSocket));
  // Double blanks, an empty line and list markers are there to catch any tidying of the text.
  // dump() quotes and escapes it so that it fits into the prompt.
  const std::string answer = "Hello, wonderful\nworld  of\n\n lines\n- with a list";
  adapter.params = {{"taskPrompt", "APPROVEPLEASE qm-reply:" + Json(answer).dump()}};
  Recorder<Json> updates;
  const Json result = adapter.startAside(&updates).get();
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_EQ(result["output"], answer);
  EXPECT_EQ(result["summary"], answer);
  EXPECT_EQ(result["turn"]["status"], "completed");
  EXPECT_THAT(codex.responses().all(),
              ElementsAre(json(R"({"jsonrpc":"2.0","id":0,"result":{"decision":"accept"}})")));

  std::string streamed;
  std::vector<std::string> statuses;
  // The deltas joined must equal the answer exactly, so a piece that is lost, repeated or trimmed
  // shows up. Approval requests are answered by the provider and must not appear among the
  // updates.
  for (const Json& update : updates.all()) {
    const Json event = update.value("structuredEvent", Json::object());
    const std::string method = event.value("method", "");
    EXPECT_THAT(method, Not(HasSubstr("requestApproval")));
    if (method == "item/agentMessage/delta") streamed += update.value("delta", "");
    if (event.value("type", "") == "status") statuses.push_back(method);
  }
  EXPECT_EQ(streamed, answer);
  EXPECT_THAT(statuses, ElementsAre("turn/started", "item/started", "item/completed",
                                    "turn/completed"));
}

TEST(Codex, InterruptsTheRunningTurnAndRefusesASecondOne) {
  FakeCodexAppServer codex;
  Adapter adapter("codex", codex.url(Wire::WebSocket));
  adapter.params = {{"taskPrompt", "SLOWPLEASE"}};
  const LogCapture log;

  // The turn's id comes with the reply to "turn/start", after the cancel.
  codex.on("turn/start", [&](const FakeProvider::Call& call) {
    // Removes this handler on first use, so the second turn below gets the standard answer without
    // being held.
    codex.reset("turn/start");
    FakeProvider::Answer answer = codex.standard(call);
    answer.held = true;
    return answer;
  });
  auto running = adapter.startAside();
  codex.calls().await(3);
  // The cancel succeeds before the turn has an id. The interrupt is sent once the reply brings
  // one, so the last recorded call names both thread and turn.
  EXPECT_EQ(adapter.cancel("s"), "");
  codex.release();
  Json result = running.get();
  EXPECT_EQ(result["status"], "cancelled");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], "codex turn interrupted");
  // Text streamed before the interrupt is kept in the cancelled result.
  EXPECT_EQ(result["output"], "slow rep");
  EXPECT_EQ(codex.calls().all().back().params,
            json(R"({"threadId":"codex-thread-1","turnId":"codex-turn-1"})"));

  Recorder<Json> updates;
  running = adapter.startAside(&updates);
  updates.await(1);  // so the turn has its id
  // The refused message must make no call at all, hence the comparison of the recorded methods
  // before and after.
  std::vector<std::string> before = codex.methods();
  EXPECT_THAT(adapter.message(), HasSubstr("a codex turn is still running on this session"));
  EXPECT_EQ(codex.methods(), before);
  // A refused interrupt is both returned and logged, and the turn stays cancellable: after the
  // reset the same cancel goes through.
  codex.on("turn/interrupt", {.error = {{"code", -32600}, {"message", "not now"}}});
  EXPECT_EQ(adapter.cancel("s"), "not now");
  EXPECT_TRUE(log.await("event=interrupt_refused threadId=\"codex-thread-2\" "
                        "turnId=\"codex-turn-2\" error=\"not now\""));
  codex.reset("turn/interrupt");
  EXPECT_EQ(adapter.cancel("s"), "");
  EXPECT_EQ(running.get()["status"], "cancelled");
  adapter.params = {{"taskPrompt", "hi"}};
  EXPECT_EQ(adapter.message()["output"], "pong") << "the thread is free again";
}

TEST(Codex, BoundsTheWholeTurnAndInterruptsItThen) {
  const auto chatter = [](std::string thread) {
    return [thread](shared::net::WebSocket& socket) -> shared::awaitable<void> {
      const Json frame = notification("item/agentMessage/delta",
                                      {{"threadId", thread}, {"itemId", "m"}, {"delta", "."}});
      while (socket.send(shared::writeJson(frame))) co_await shared::sleepFor(5ms);
    };
  };
  // Each case sets one limit to 300 ms and the other to an hour, so only the one under test can
  // end the turn.
  const struct {
    std::string thread;
    session::providers::ProviderLimits limits;
    std::string error;
  } cases[] = {
      // Another thread's news is no sign of life for this turn.
      {"another", {.frameWait = 300ms, .turnWait = 1h}, shared::kDeadlineExceeded},
      {"codex-thread-1", {.frameWait = 1h, .turnWait = 300ms}, "turn did not complete within 300 ms"},
  };
  for (const auto& c : cases) {
    // A new fake per case starts its thread numbers and call record afresh, which the fixed id and
    // index below rely on.
    FakeCodexAppServer codex;
    codex.on("turn/start", [&](const FakeProvider::Call&) {
      return FakeProvider::Answer{
          .result = {{"turn", {{"id", "endless"}, {"status", "inProgress"}}}},
          .then = chatter(c.thread)};
    });
    EXPECT_EQ(Adapter("codex", codex.url(Wire::WebSocket), c.limits).start(), c.error);
    // The interrupt may arrive after start() has returned, so the fifth call is awaited before it
    // is read at index 4.
    EXPECT_EQ(codex.calls().await(5)[4].params,
              json(R"({"threadId":"codex-thread-1","turnId":"endless"})"));
  }
}

}  // namespace
}  // namespace quillmesh::test
