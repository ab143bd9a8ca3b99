#include <gmock/gmock.h>

#include "gateway/chat_run.h"
#include "gateway/frames.h"
#include "manager_under_test.h"

namespace quillmesh::test {
namespace {

TEST(Events, ArePushedInOrderAfterTheirLogLines) {
  Notifications notes;
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  const shared::TransportSink sink = notes.sink();
  ASSERT_TRUE(t.runtime.blockOn(t.manager.Connect(t.target, sink)).Connected);

  t.fake.sendEvent("health", {{"ok", true}});
  t.fake.sendEvent("seqGap", nullptr);
  t.fake.sendEvent("connect.challenge", nullptr);
  t.fake.sendEvent("device.pair.requested", {{"requestId", " r1 "}});
  t.fake.sendEvent("chat", {{"runId", "r"}}, 7.9);
  t.fake.sendEvent(" last ", "not an object");
  ASSERT_TRUE(notes.await("push last"));
  ASSERT_THAT(
      notes.lines(),
      testing::ElementsAre(
          "snapshot connected Connected", "debug health push health update", "push health",
          "warn sync sequence gap detected", "push seqGap", "debug connect challenge received",
          "info pairing device.pair.requested | request: r1 | device: unknown",
          "push device.pair.requested", "push chat.run", "push chat", "push last"));
  EXPECT_EQ(notes.lastSnapshot()["healthPayload"], json(R"({"ok":true})"));

  std::vector<Json> all = notes.all();
  EXPECT_EQ(all[0]["method"], "quillmesh.gateway.snapshot");
  EXPECT_EQ(all[1]["method"], "quillmesh.gateway.log");
  EXPECT_GT(all[1]["params"]["log"]["timestampMs"], 0);
  EXPECT_EQ(all[8]["params"]["event"]["sequence"], 7);
  EXPECT_EQ(all[9], shared::NotificationEnvelope("quillmesh.gateway.push", json(R"({
      "runtimeId":"app","event":{"event":"chat","payload":{"runId":"r"},"sequence":7}})")));
  EXPECT_EQ(all[10]["params"]["event"], json(R"({"event":"last","payload":{},"sequence":0})"));
}

TEST(Events, SequenceNumbersAreReadLoosely) {
  EXPECT_EQ(gateway::intValue(" -12abc"), -12);
  EXPECT_EQ(gateway::intValue("abc"), 0);
  EXPECT_EQ(gateway::intValue(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(Events, ChatAndAgentEventsBecomeOneForm) {
  const struct {
    const char *event, *payload, *run;
  } cases[] = {
      {"chat",
       R"({"runId":" r ","sessionKey":"s","state":"final","message":{"role":"Assistant",
           "content":[{"thinking":"plan"},"bare",{"text":" done ","thinking":"x"},{"content":5}]}})",
       R"({"runId":"r","sessionKey":"s","state":"final","source":"chat","terminal":true,
           "assistantText":"plan\ndone\n5"})"},
      {"chat", R"({"state":"Final","message":{"role":"user","content":"hi"}})",
       R"({"runId":"","sessionKey":"","state":"Final","source":"chat","terminal":false})"},
      {"chat", R"({"runId":"r","state":"error","errorMessage":" bad "})",
       R"({"runId":"r","sessionKey":"","state":"error","source":"chat","terminal":true,
           "errorMessage":"bad"})"},
      {"chat", R"({"sessionKey":"s"})", "null"},
      {"agent",
       R"({"runId":"r","stream":"Assistant","data":{"text":" ","content":" hi ","sessionKey":"s"}})",
       R"({"runId":"r","sessionKey":"s","state":"delta","source":"agent","stream":"Assistant",
           "assistantText":"hi","terminal":false})"},
      {"agent", R"({"runId":"r","stream":"tool","data":{"text":"hi"}})", "null"},
      {"agent", R"({"runId":"r","stream":"assistant","data":{"text":" "}})", "null"},
      {"agent", R"({"stream":"assistant","data":{"text":"hi"}})", "null"},
      {"other", R"({"runId":"r","state":"final"})", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway::normalizeChatRunEvent(c.event, json(c.payload)), json(c.run)) << c.payload;
  }
}

}  // namespace
}  // namespace quillmesh::test
