/*
 * Checks how streamed notifications are turned into assistant text, merged into a turn's final
 * result and classified as structured events. Small helpers build the frames in the shapes that
 * peer agents and Codex send, and tables pair them with the expected outcome. The collector is
 * stateful: it observes the frames of one turn in order, and apply() then edits that turn's result
 * in place. The text functions and the classifier are called directly on single values.
 */
#include "session/providers/collector.h"

#include <gmock/gmock.h>

#include "fakes/fake_provider.h"
#include "session/providers/assistant_text.h"

namespace quillmesh::test {
namespace {

// Spelt with a dot, while piece() and chunk() use a slash; the collector has to read both.
Json update(std::string_view params) { return notification("session.update", json(params)); }
// Carries bare text without an update kind. Such pieces are joined by line breaks, so "a" and "b"
// give "a\nb", unlike chunks.
Json piece(std::string_view text) { return notification("session/update", {{"text", text}}); }
// Chunks belong to one message and are joined with nothing between them, so "Hel" and "lo, wo"
// give "Hello, wo".
Json chunk(std::string_view text) {
  return notification("session/update",
                      {{"update", {{"sessionUpdate", "agent_message_chunk"},
                                   {"content", {{"type", "text"}, {"text", text}}}}}});
}
Json codexItem(std::string_view method, std::string_view item) {
  return notification(method, {{"threadId", "c"}, {"turnId", "t"}, {"item", json(item)}});
}
// The item id decides what belongs together: pieces of one item are joined directly, and another
// item starts on a new line.
Json codexDelta(std::string_view item, std::string_view text) {
  return notification("item/agentMessage/delta", {{"itemId", item}, {"delta", text}});
}

TEST(AssistantText, DropsProtocolNoise) {
  // Text after the last final_answer marker wins, and commentary alone leaves nothing; a marker
  // word without a "msg_" id is ordinary text. An execution context takes the list and key lines
  // after it along, up to a blank or plain line, so the "- two" after a blank line stays. A status
  // word is dropped only before a full UUID, hence "running a-b-c-d" stays. A last line that
  // repeats the one before the blank line is the answer given twice, and just "hi" remains.
  const std::pair<std::string, std::string> cases[] = {
      {" commentary\nagentMessage  msg_1 final_answer thinking aloud", ""},
      {"commentary agentMessage", "commentary agentMessage"},
      {"a final_answer b final_answer  c", "c"},
      {"agentMessage msg_1 one\n\u00a0two", "one two"},
      {"agentMessage other\nline", "agentMessage other\nline"},
      {"one\n Execution context: x\n\u2022 a\n- b\n* c\nkey: d\n \n- two", "one\n- two"},
      {"Execution context:\n- a\nplain\n- kept", "plain\n- kept"},
      {" Execution context: x", ""},
      {"\u00a0pong\u00a0", "pong"},
      {"one\n\n  two", "one\n\n  two"},
      {"completed 019dd328-fcf8-7b71-845c-6ad9a81f9e0a", ""},
      {"running a-b-c-d", "running a-b-c-d"},
      {"a\nhi\n\n hi ", "hi"},
      {"hi\nhi\nbye", "hi\nhi\nbye"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(session::providers::normalizeExternalACPAssistantText(text), expected) << text;
  }
}

TEST(AssistantText, ReadsTextMembersBeforeAllOthers) {
  const auto raw = [](std::string_view text) {
    return session::providers::extractExternalACPTextValue(json(text));
  };
  // The array gives "a b", skipping the number, and `value` adds "c"; `other` is not read because
  // text members gave something.
  EXPECT_EQ(raw(R"({"value":" c ","other":"x","text":["a",1,{"delta":"b"}]})"), "a b c");
  // A blank text member counts as nothing, so the remaining members are tried. The turn id and the
  // flag are still no text, which leaves "x".
  EXPECT_EQ(raw(R"({"text":" ","turnId":"t","other":"x","flag":true})"), "x");

  // Visiting an empty text member twice would take 2^400 steps here.
  Json nested = "";
  for (int depth = 0; depth < 400; ++depth) nested = Json{{"text", std::move(nested)}};
  EXPECT_EQ(session::providers::extractExternalACPTextValue(nested), "");
}

TEST(Collector, MergesAStreamIntoItsResult) {
  // Has no thread or turn id, unlike codexItem, so a turn id in the result must come from another
  // frame.
  const auto item = [](std::string_view body) {
    return notification("item/completed", {{"item", json(body)}});
  };
  // Placeholders such as "ok" or "Session started" give way to real text, and a result's own
  // message beats a streamed "OK". An empty turnId that is already present is not filled in. Any
  // error in the stream turns the result into a failure: the errors are joined by line breaks, and
  // both the partial text and the result's own output and summary are gone.
  const struct {
    std::vector<Json> stream;
    // `result` is the turn's reply before the merge and `expected` the whole of it afterwards, so
    // an extra or missing member fails the case.
    std::string result, expected;
  } cases[] = {
      {{update(R"({"turnId":"t1","update":{"sessionUpdate":"chunk","content":{"text":"pong"}}})")},
       R"({"output":"ok","message":"ok"})",
       R"({"output":"pong","summary":"pong","message":"ok","turnId":"t1"})"},
      {{notification("turn/started", json(R"({"turnId":"t1","turn":{"status":"inProgress"}})")),
        item(R"({"type":"userMessage","text":"the question"})"),
        item(R"({"type":"agentMessage","id":"msg_1","phase":"commentary","text":""})"),
        item(R"({"type":"agentMessage","id":"msg_2","phase":"final_answer","text":""})"),
        item(R"({"content":[{"text":"agentMessage msg_2 final_answer hi hi"}]})")},
       R"({"turnId":""})",
       R"({"output":"hi hi","summary":"hi hi","turnId":""})"},
      {{piece("a"), piece("b")}, "{}", R"({"output":"a\nb","summary":"a\nb"})"},
      {{piece("OK")},
       R"({"output":"Session started","message":"real"})",
       R"({"output":"real","summary":"real","message":"real"})"},
      {{notification("thread/started", {{"text", "x"}}), notification("item/x", "text"),
        update(R"({"sessionUpdate":"session_started","text":"x"})")},
       R"({"output":"ok"})",
       R"({"output":"ok"})"},
      {{piece("partial"), update(R"({"update":{"error":true,"message":"exec_command failed"}})"),
        update(R"({"level":"error","text":"second"})"), piece("Tool Execution FAILED")},
       R"({"output":"x","summary":"x"})",
       R"({"success":false,"error":"exec_command failed\nsecond\nTool Execution FAILED",
           "message":"exec_command failed\nsecond\nTool Execution FAILED"})"},
      {{notification("turn/completed", json(R"({"turn":{"error":{"message":"quota"}}})"))},
       "{}",
       R"({"success":false,"error":"quota","message":"quota"})"},
      // A peer agent's message in chunks, a status between, another message.
      {{chunk("Hel"), chunk("lo, wo"), chunk("rld\n  next "), update(R"({"sessionUpdate":"plan"})"),
        chunk("And "), chunk("more.")},
       "{}",
       R"({"output":"Hello, world\n  next \nAnd more.","summary":"Hello, world\n  next \nAnd more."})"},
      // Codex: the completed messages as written, once, whatever else streamed.
      {{codexItem("item/completed", R"({"type":"userMessage","content":[{"text":"the prompt"}]})"),
        codexItem("item/started", R"({"type":"agentMessage","id":"m1","text":""})"),
        codexDelta("m1", "Fir"), codexDelta("m1", "st  li"), codexDelta("m1", "ne\n"),
        codexItem("item/completed", R"({"type":"agentMessage","id":"m1","text":" First  line\n"})"),
        codexItem("item/completed", R"({"type":"commandExecution","id":"c1","command":"ls",
                                        "aggregatedOutput":"a.txt"})"),
        codexItem("item/completed", R"({"type":"agentMessage","id":"m0","phase":"commentary",
                                        "text":"Let me look."})"),
        codexItem("item/completed", R"({"type":"agentMessage","id":"m2","text":"Done."})"),
        notification("turn/completed", json(R"({"turn":{"status":"completed","items":[
            {"type":"agentMessage","id":"m1","text":" First  line\n"},
            {"type":"agentMessage","id":"m2","text":"Done."}]}})"))},
       "{}",
       R"({"output":" First  line\n\nDone.","summary":" First  line\n\nDone.","turnId":"t"})"},
      // Without a completed message the pieces count, joined as they came.
      {{codexDelta("", "sl"), codexDelta("", "ow "), codexDelta("m2", "two"),
        notification("turn/completed", json(R"({"turn":{"status":"interrupted","items":[]}})"))},
       "{}",
       R"({"output":"slow \ntwo","summary":"slow \ntwo"})"},
      {{notification("turn/completed", json(R"({"turn":{"items":[
            {"type":"agentMessage","id":"m1","text":"only here"}]}})"))},
       "{}",
       R"({"output":"only here","summary":"only here"})"},
  };
  for (const auto& c : cases) {
    // What is observed adds up, so a collector shared between cases would carry text and errors
    // over.
    session::providers::externalACPNotificationCollector collector;
    for (const Json& frame : c.stream) collector.observe(frame);
    Json result = json(c.result);
    // Comes after the last frame because later frames can outrank earlier ones: for Codex, the
    // completed text " First  line\n" replaces the pieces streamed for m1, and the repeat in
    // "turn/completed" adds nothing.
    collector.apply(result);
    EXPECT_EQ(result, json(c.expected));
  }
}

TEST(StructuredEvent, ClassifiesUpdates) {
  // The presence of `thinking` is enough, even when false, and in a method name it beats "tool".
  // When `item` and `update` are both given, the text of `update` is not used. Prompts, plan
  // explanations and the items of a started turn give a status event without text, so they are not
  // shown as an answer. An update with nothing but a session id gives no event, written as null.
  const struct {
    std::string method, params, expected;
  } cases[] = {
      {"session.update", R"({"update":{"thinking":false}})", R"({"type":"thinking"})"},
      {"item/thinking/tool", R"({"delta":"hm"})", R"({"type":"thinking","text":"hm"})"},
      {"item/tool", R"({"item":{"n":1},"update":{"text":"x"}})", R"({"type":"tool_call"})"},
      {"session.update", R"({"update":{"tool_call":{"name":"read"}}})",
       R"({"type":"tool_call","text":"read","toolCall":{"name":"read"}})"},
      {"session.update", R"({"update":{"id":"x"}})", R"({"type":"text","text":"x"})"},
      {"session.update", R"({"update":{"sessionUpdate":"plan"}})",
       R"({"type":"status","status":"plan"})"},
      {"session.update", R"({"update":{"sessionId":"s"}})", "null"},
      {"item/completed", R"({"item":{"type":"userMessage","content":[{"text":"the prompt"}]}})",
       R"({"type":"status"})"},
      {"turn/started", R"({"turn":{"id":"t","status":"inProgress","items":[{"text":"x"}]}})",
       R"({"type":"status","status":"inProgress"})"},
      {"turn/plan/updated", R"({"turnId":"t","explanation":"why"})", R"({"type":"status"})"},
      {"item/completed", R"({"item":{"type":"agentMessage","text":" said \n"}})",
       R"({"type":"text","text":"said"})"},
  };
  for (const auto& c : cases) {
    Json expected = json(c.expected);
    // An event repeats the method of its notification, so it is added here instead of in each row;
    // null stays null.
    if (!expected.is_null()) expected["method"] = c.method;
    EXPECT_EQ(
        session::providers::structuredExternalACPEvent(notification(c.method, json(c.params))),
        expected);
  }
}

}  // namespace
}  // namespace quillmesh::test
