#include <gmock/gmock.h>

#include "manager_under_test.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const Json kOffline = json(R"({"code":"OFFLINE","message":"gateway not connected"})");

TEST(Manager, RefusesWhatHasNoLiveSession) {
  ManagerUnderTest t;
  t.target.RuntimeID = "  ";
  const gateway::ConnectResult blank = t.connect();
  EXPECT_EQ(errorOf(blank).Map(),
            json(R"({"code":"INVALID_RUNTIME_ID","message":"runtimeId is required"})"));
  EXPECT_EQ(blank.Snapshot, nullptr);
  EXPECT_EQ(errorOf(t.request("ping")).Map(), kOffline);
  t.disconnect();
  EXPECT_THAT(t.notes.lines(), IsEmpty());

  // A request does not wait for a connect that is under way.
  t.target.RuntimeID = "app";
  shared::Event granted;
  t.fake.on("connect", {.reply = FakeGateway::ok().reply, .after = &granted});
  auto connecting = std::async([&] { return t.connect(); });
  t.fake.await("connect");
  EXPECT_EQ(errorOf(t.request("ping")).Map(), kOffline);
  EXPECT_EQ(t.notes.lines().back(), "warn rpc blocked request ping | offline");
  granted.set();
  EXPECT_TRUE(connecting.get().Connected);
}

TEST(Manager, ReusesALiveConnectionToTheSameTarget) {
  Notifications second;
  ManagerUnderTest t;
  t.target.Endpoint.Path = "gw";
  std::vector<std::future<bool>> racing;
  for (int i = 0; i < 4; ++i)
    racing.push_back(std::async([&] { return t.connect().Connected.has_value(); }));
  for (auto& connected : racing) ASSERT_TRUE(connected.get());

  t.target.Endpoint.Host = " 127.0.0.1 ";
  t.target.Endpoint.Path = "/gw";
  t.target.Auth.Token = "another";
  const shared::TransportSink sink = second.sink();
  const auto reused = t.runtime.blockOn(t.manager.Connect(t.target, sink));
  ASSERT_TRUE(reused.Connected);
  EXPECT_EQ(reused.Connected->Auth, nullptr);
  EXPECT_EQ(reused.Connected->ReturnedDeviceToken, "");
  EXPECT_EQ(t.fake.connectionsAccepted(), 1);

  t.fake.sendEvent("tick", nullptr);
  ASSERT_TRUE(second.await("push tick"));
  EXPECT_THAT(second.lines(), ElementsAre("push tick"));
  EXPECT_EQ(t.notes.count("push tick"), 0);
}

TEST(Manager, AnotherTargetReplacesTheConnection) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  auto waiting = t.hangingRequest();
  t.target.Mode = "OpenClaw";
  ASSERT_TRUE(t.connect().Connected);
  EXPECT_EQ(errorOf(waiting.get()).Map(),
            json(R"({"code":"SOCKET_CLOSED","message":"socket closed"})"));
  EXPECT_TRUE(t.gatewaySeesOpen(1));
  EXPECT_TRUE(t.request("ping"));
  EXPECT_EQ(t.fake.connectionsAccepted(), 2);
}

TEST(Manager, ACancelledCallerLeavesTheAttemptRunning) {
  ManagerUnderTest t;
  shared::Event granted, givenUp;
  t.fake.on("connect", {.reply = FakeGateway::ok().reply, .after = &granted});
  auto caller = std::async([&] {
    return t.runtime.blockOn(shared::runUntil(t.manager.Connect(t.target, t.sink), givenUp));
  });
  t.fake.await("connect");
  givenUp.set();
  EXPECT_FALSE(caller.get());
  granted.set();
  EXPECT_TRUE(t.notes.await("snapshot connected"));
}

TEST(Manager, RequestByModePrefersTheBridgesOwnSession) {
  ManagerUnderTest t;
  t.fake.on("where", [](const auto& request) { return FakeGateway::ok(request.path); });
  const auto ask = [&](std::string_view mode) {
    return t.runtime.blockOn(t.manager.RequestByMode(mode, "where", Json(), {}, t.sink));
  };
  for (const char* id : {"a", gateway::kProductionRuntimeID, "z"}) {
    t.target.RuntimeID = t.target.Endpoint.Path = id;
    ASSERT_TRUE(t.connect().Connected);
  }
  EXPECT_EQ(payloadOf(ask(" openclaw ")), "/quillmesh-bridge-openclaw");
  EXPECT_EQ(errorOf(ask("OpenClaw")).Map(), kOffline);
  t.manager.Disconnect(gateway::kProductionRuntimeID, nullptr);
  t.manager.Disconnect("a", nullptr);
  EXPECT_EQ(payloadOf(ask("openclaw")), "/z");
}

TEST(Requests, RepliesFindTheirRequestsInAnyOrder) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  auto slow = t.hangingRequest();
  EXPECT_EQ(payloadOf(t.request("echo", {{"n", 1}})), json(R"({"n":1})"));
  EXPECT_TRUE(t.request("bare", Json::object()));
  Json bare = t.fake.await("bare")[0].frame;
  EXPECT_THAT(bare["id"].get<std::string>(), testing::MatchesRegex("[0-9]{16}-3"));
  bare.erase("id");
  EXPECT_EQ(bare, json(R"({"type":"req","method":"bare"})"));

  const std::string id = t.fake.await("hang")[0].frame["id"];
  for (const char* noise : {"not json", "[1]", "null", R"({"type":"res","id":"0-0","ok":true})"}) {
    t.fake.sendText(noise);
  }
  t.fake.sendText(Json{{"type", "req"}, {"id", id}, {"ok", false}}.dump());
  for (const char* payload : {"first", "second"}) {
    t.fake.sendText(
        Json{{"type", " res "}, {"id", " " + id}, {"ok", true}, {"payload", payload}}.dump());
  }
  EXPECT_EQ(payloadOf(slow.get()), "first");
  EXPECT_TRUE(t.request("echo"));
}

TEST(Requests, ReadRepliesLoosely) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  const char* unexplained = R"({"message":"gateway request failed"})";
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ok":" Yes "})", nullptr},
      {R"({"ok":2})", nullptr},
      {R"({"ok":"on"})", unexplained},
      {R"({"error":"text"})", unexplained},
      {R"({"error":{"code":7,"message":" no ","details":[1]}})", R"({"code":"7","message":"no"})"},
      {R"({"error":{"code":"E","message":"m","details":{"code":"D"}}})",
       R"({"code":"E","message":"m","details":{"code":"D"}})"},
  };
  for (const auto& [reply, error] : cases) {
    t.fake.on("ask", {.reply = json(reply)});
    const gateway::RequestResult result = t.request("ask");
    EXPECT_EQ(result.has_value() ? Json() : errorOf(result).Map(), error ? json(error) : Json())
        << reply;
  }
  EXPECT_EQ(t.notes.lines().back(), "error rpc request failed | code: E | detail: D | message: m");
  EXPECT_EQ(t.notes.count("code: unknown | detail: none | message: gateway request failed"), 2);
}

TEST(Requests, ALateReplyChangesNothing) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  t.fake.on("slow", FakeGateway::Answer());
  EXPECT_EQ(errorOf(t.request("slow", nullptr, 10ms)).Map(),
            json(R"({"code":"RPC_TIMEOUT","message":"slow request timeout"})"));
  Json late = *FakeGateway::refuse("INVALID_HANDSHAKE", "late").reply;
  late.update({{"type", "res"}, {"id", t.fake.await("slow")[0].frame["id"]}});
  t.fake.sendText(late.dump());
  EXPECT_TRUE(t.request("echo", nullptr, -1s));
}

TEST(Requests, ReadALargeArtifactWhole) {
  constexpr std::size_t kBytes = 65 << 20;  // beyond a WebSocket's default limit
  ManagerUnderTest t({.timings = {.challenge = kPatience, .request = 100s}});
  ASSERT_TRUE(t.connect().Connected);
  auto waiting = t.hangingRequest();
  const std::string id = t.fake.await("hang")[0].frame["id"];
  t.fake.sendText(R"({"type":"res","ok":true,"id":")" + id + R"(","payload":")" +
                  std::string(kBytes, 'A') + "\"}");
  EXPECT_EQ(payloadOf(waiting.get()).get_ref<const std::string&>().size(), kBytes);
}

}  // namespace
}  // namespace quillmesh::test
