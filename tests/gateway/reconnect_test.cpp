#include <gmock/gmock.h>

#include <random>
#include <thread>

#include "manager_under_test.h"

namespace quillmesh::test {
namespace {

using testing::Contains;

TEST(Reconnect, FollowsALossAndPresentsTheIssuedToken) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  std::size_t losses = 0;
  for (const bool politely : {true, false}) {
    auto waiting = t.hangingRequest();
    politely ? t.fake.close(1012) : t.fake.drop();
    EXPECT_EQ(errorOf(waiting.get()).Code, "SOCKET_CLOSED");
    ASSERT_TRUE(t.notes.await("snapshot connected", ++losses + 1));
    EXPECT_FALSE(t.notes.lastSnapshot().contains("lastError"));
    EXPECT_TRUE(t.request("ping"));
  }
  EXPECT_EQ(t.notes.count("warn socket closed by gateway"), 2);
  EXPECT_EQ(t.notes.count("snapshot error Disconnected"), 2);
  EXPECT_EQ(t.notes.count("snapshot connecting"), 1);
  EXPECT_THAT(t.notes.lines(),
              Contains(fmt::format("info socket reconnect firing | host: 127.0.0.1 | port: {}",
                                   t.fake.port())));
  EXPECT_EQ(t.fake.await("connect", 2)[1].params()["auth"],
            Json({{"deviceToken", FakeGateway::kDeviceToken}}));
}

TEST(Reconnect, KeepsTryingAfterARetryableRefusal) {
  ManagerUnderTest t;
  t.fake.on("connect", FakeGateway::refuse("UNAVAILABLE", "starting"));
  EXPECT_FALSE(t.connect().Connected);
  ASSERT_TRUE(t.notes.await("warn socket scheduling reconnect in 2s | code: UNAVAILABLE", 3));
  EXPECT_THAT(t.notes.lines(), Contains("error connect failed " + t.address() +
                                        " | code: UNAVAILABLE | detail: none | message: starting"));
  t.fake.reset("connect");
  EXPECT_TRUE(t.notes.await("snapshot connected"));
}

TEST(Reconnect, StopsAtARefusalThatCannotChange) {
  const std::pair<std::string, std::string> cases[] = {
      {"not_paired", ""}, {"INVALID_REQUEST", "DEVICE_AUTH_EXPIRED"}, {"ANY", "PAIRING_REQUIRED"}};
  for (const auto& [code, detail] : cases) {
    ManagerUnderTest t;
    FakeGateway::Answer refusal = FakeGateway::refuse(code, "no", {{"code", detail}});
    refusal.thenDrop = true;
    t.fake.on("connect", refusal);
    const Json snapshot = t.connect().Snapshot;
    EXPECT_EQ(snapshot.value("lastErrorDetailCode", ""), detail);
    EXPECT_THAT(
        t.notes.lines(),
        Contains(fmt::format("warn socket auto reconnect suppressed | code: {} | detail: {}", code,
                             detail.empty() ? "none" : detail)));
    EXPECT_TRUE(t.staysDown());
    EXPECT_EQ(t.notes.lastSnapshot(), snapshot);
  }
}

TEST(Reconnect, ARefusedRequestSuppressesItUntilTheNextConnect) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  t.fake.on("ask", FakeGateway::refuse("UNAUTHORIZED", "no"));
  EXPECT_FALSE(t.request("ask"));
  EXPECT_TRUE(t.request("ping"));
  t.fake.drop();
  ASSERT_TRUE(t.notes.await("closed without reconnect | manual: false | suppressed: true"));
  EXPECT_TRUE(t.notes.await("snapshot error Disconnected"));
  EXPECT_TRUE(t.staysDown());

  ASSERT_TRUE(t.connect().Connected);
  t.fake.drop();
  EXPECT_TRUE(t.notes.await("snapshot connected", 3));
}

TEST(Reconnect, DoesNotFollowAProtocolError) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  auto waiting = t.hangingRequest();
  t.fake.on("ask", FakeGateway::refuse("", "First request must be connect"));
  EXPECT_EQ(errorOf(t.request("ask")).Message, "First request must be connect");
  EXPECT_EQ(errorOf(waiting.get()).Code, "SOCKET_CLOSED");
  EXPECT_TRUE(t.gatewaySeesOpen(0));
  EXPECT_TRUE(t.staysDown());
  EXPECT_THAT(t.notes.lines(), Contains("warn socket First request must be connect"));
  EXPECT_EQ(t.notes.count("snapshot error"), 0);
}

TEST(Reconnect, ACallersConnectSupersedesAStuckAttempt) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  t.manager.ChallengeTimeout = 1h;
  t.fake.challenges = false;
  t.fake.drop();
  ASSERT_TRUE(waitFor([&] { return t.fake.connectionsAccepted() == 2; }));
  t.fake.challenges = true;
  EXPECT_TRUE(t.connect().Connected);
  EXPECT_TRUE(t.gatewaySeesOpen(1));
}

TEST(Disconnect, EndsRequestsAndKeepsWhoSignedIn) {
  ManagerUnderTest t;
  ASSERT_TRUE(t.connect().Connected);
  auto waiting = t.hangingRequest();
  t.disconnect();
  EXPECT_EQ(errorOf(waiting.get()).Map(),
            json(R"({"code":"SOCKET_RESET","message":"socket reset"})"));
  EXPECT_TRUE(t.gatewaySeesOpen(0));
  EXPECT_TRUE(t.staysDown());
  EXPECT_THAT(t.notes.lines(), Contains("info connect manual disconnect"));

  Json snapshot = t.notes.lastSnapshot();
  EXPECT_EQ(snapshot["authScopes"].size(), 5);
  snapshot.erase("authScopes");
  snapshot.erase("deviceId");
  EXPECT_EQ(snapshot, json(R"({"status":"offline","statusText":"Offline","mode":"openclaw",
      "authRole":"operator","connectAuthFields":null,"connectAuthSources":null,
      "hasSharedAuth":false,"hasDeviceToken":true})"));
}

TEST(Disconnect, CallsOffAnAttemptUnderWay) {
  ManagerUnderTest t;
  t.manager.ChallengeTimeout = 1h;
  t.fake.challenges = false;
  auto connecting = std::async([&] { return t.connect(); });
  ASSERT_TRUE(t.gatewaySeesOpen(1));
  t.disconnect();
  EXPECT_EQ(errorOf(connecting.get()).Code, "SOCKET_RESET");
  EXPECT_TRUE(t.gatewaySeesOpen(0));
  EXPECT_TRUE(t.staysDown());

  // The timer's attempt has no caller to report to, so the session stays offline.
  t.fake.challenges = true;
  ASSERT_TRUE(t.connect().Connected);
  t.fake.on("connect", FakeGateway::Answer());
  t.fake.drop();
  t.fake.await("connect", 2);
  t.disconnect();
  EXPECT_TRUE(t.gatewaySeesOpen(0));
  EXPECT_TRUE(t.staysDown());
  EXPECT_EQ(t.notes.lastSnapshot()["status"], "offline");
}

// Counts the attempts that begin before the one under way has ended.
int overlappingAttempts(const std::vector<std::string>& lines) {
  int overlaps = 0;
  bool callers = false, timers = false;
  for (const std::string& line : lines) {
    const bool caller = line.starts_with("info connect attempt");
    const bool timer = line.starts_with("info socket reconnect firing");
    // A caller's attempt may follow the timer's without a word, having called it off.
    if ((caller && callers) || (timer && (callers || timers))) ++overlaps;
    if (caller || timer || line.starts_with("info connect connected") ||
        line.starts_with("error connect failed")) {
      callers = caller;
      timers = timer;
    }
  }
  return overlaps;
}

TEST(Reconnect, NeverOverlapsAnAttemptOrRevivesADisconnectedSession) {
  ManagerUnderTest t;
  t.manager.ReconnectDelay = 1us;
  t.manager.ChallengeTimeout = 20ms;  // a drop may come before the challenge
  const auto meddle = [&](unsigned seed) {
    std::minstd_rand random(seed);
    for (int step = 0; step < 8; ++step) {
      const unsigned choice = random() % 8;
      if (choice < 3) t.connect();
      if (choice == 3) t.disconnect();
      if (choice > 3) t.fake.drop();
      t.request("ping");
    }
  };
  for (unsigned round = 1; round <= 40; ++round) {
    {
      const std::jthread a(meddle, round * 7919), b(meddle, round * 104729), c(meddle, round * 31);
    }
    t.disconnect();
    ASSERT_FALSE(waitFor([&] { return t.manager.HasConnectedSession(); }, 5ms));
    ASSERT_TRUE(t.gatewaySeesOpen(0));
  }
  EXPECT_GT(t.notes.count("reconnect firing"), 0);
  EXPECT_EQ(overlappingAttempts(t.notes.lines()), 0);
}

}  // namespace
}  // namespace quillmesh::test
