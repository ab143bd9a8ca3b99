#include "session/providers/collector.h"

#include <gmock/gmock.h>

#include "fakes/fake_provider.h"
#include "session/providers/assistant_text.h"

namespace quillmesh::test {
namespace {

Json update(std::string_view params) { return notification("session.update", json(params)); }
Json piece(std::string_view text) { return notification("session/update", {{"text", text}}); }

TEST(AssistantText, DropsProtocolNoise) {
  const std::pair<std::string, std::string> cases[] = {
      {" commentary\nagentMessage  msg_1 final_answer thinking aloud", ""},
      {"commentary agentMessage", "commentary agentMessage"},
      {"a final_answer b final_answer  c", "c"},
      {"agentMessage msg_1 one\n\u00a0two", "one two"},
      {"agentMessage other\nline", "agentMessage other\nline"},
      {"one\n Execution context: x\n\u2022 a\n- b\n* c\nkey: d\n \n- two", "one\n- two"},
      {"Execution context:\n- a\nplain\n- kept", "plain\n- kept"},
      {"one\n\n  two", "one\n\n  two"},
      {"completed 019dd328-fcf8-7b71-845c-6ad9a81f9e0a", ""},
      {"running a-b-c-d", "running a-b-c-d"},
      {"a\nhi\n\n hi ", "hi"},
      {"hi\nhi\nbye", "hi\nhi\nbye"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(session::normalizeExternalACPAssistantText(text), expected) << text;
  }
}

TEST(AssistantText, ReadsTextMembersBeforeAllOthers) {
  const auto raw = [](std::string_view text) {
    return session::extractExternalACPTextValue(json(text));
  };
  EXPECT_EQ(raw(R"({"value":" c ","other":"x","text":["a",1,{"delta":"b"}]})"), "a b c");
  EXPECT_EQ(raw(R"({"text":" ","turnId":"t","other":"x","flag":true})"), "x");

  // Visiting an empty text member twice would take 2^400 steps here.
  Json nested = "";
  for (int depth = 0; depth < 400; ++depth) nested = Json{{"text", std::move(nested)}};
  EXPECT_EQ(session::extractExternalACPTextValue(nested), "");
}

TEST(Collector, MergesAStreamIntoItsResult) {
  const auto item = [](std::string_view body) {
    return notification("item/completed", {{"item", json(body)}});
  };
  const struct {
    std::vector<Json> stream;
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
  };
  for (const auto& c : cases) {
    session::externalACPNotificationCollector collector;
    for (const Json& frame : c.stream) collector.observe(frame);
    Json result = json(c.result);
    collector.apply(result);
    EXPECT_EQ(result, json(c.expected));
  }
}

TEST(StructuredEvent, ClassifiesUpdates) {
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
  };
  for (const auto& c : cases) {
    Json expected = json(c.expected);
    if (!expected.is_null()) expected["method"] = c.method;
    EXPECT_EQ(session::structuredExternalACPEvent(notification(c.method, json(c.params))),
              expected);
  }
}

}  // namespace
}  // namespace quillmesh::test
