// What a hostile client or peer can hold: each row makes the bridge answer as it must, and shows
// that memory or work stays within its bound.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include "fakes/fake_provider.h"
#include "gateway/manager_under_test.h"
#include "session/session_record.h"
#include "shared/net/http_server.h"
#include "shared/text.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kHealth = R"({"id":1,"method":"health"})";

// The head of a POST to /acp/rpc that declares `length` bytes of body and closes after its answer.
std::string postHead(std::size_t length, std::string_view more = "") {
  return fmt::format(
      "POST /acp/rpc HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: {}\r\n{}\r\n",
      length, more);
}

// The JSON error that ends a raw response.
std::string jsonError(int code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":{},"message":"{}"}},"id":null,)", code, message) +
         R"("jsonrpc":"2.0","ok":false,"payload":null,"seq":0,"type":"res"})" + "\n";
}

void bodiesThatWillBeRefusedAreCountedNotHeld() {
  BridgeUnderTest bridge({.env = {{"BRIDGE_AUTH_TOKEN", "t"}}});
  const std::size_t declared = 32 << 20;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 4; ++i) {
    auto& client = *clients.emplace_back(std::make_unique<RawConnection>(bridge.port()));
    client.send(postHead(declared));
    // More than the kernel buffers, so the bridge has read most of it when the send returns.
    client.send(std::string(declared / 2, 'x'));
  }
  EXPECT_EQ(bridge.http().heldBodyBytes(), 0U);
  for (auto& client : clients) {
    client->send(std::string(declared / 2, 'x'));
    const std::string reply = client->readToEnd();
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 401"));
    EXPECT_THAT(reply, EndsWith(jsonError(-32001, "missing bearer authorization")));
  }

  // The order of the answers stays: a body that cannot be read is refused first.
  RawConnection oversized(bridge.port());
  oversized.send(postHead(100 << 20));
  EXPECT_THAT(oversized.readToEnd(), EndsWith(jsonError(-32600, "invalid body")));
}

void bodiesHeldAtOnceStayWithinTheirBudget() {
  const std::size_t budget = 1 << 20;
  BridgeUnderTest bridge({.env = {{"BRIDGE_MAX_HELD_BODY_BYTES", std::to_string(budget)}}});
  const std::string padded = kHealth + std::string(800 << 10, ' ');
  RawConnection first(bridge.port());
  first.send(postHead(padded.size()) + padded.substr(0, 1000));
  ASSERT_TRUE(waitFor([&] { return bridge.http().heldBodyBytes() == padded.size(); }));

  RawConnection second(bridge.port());
  second.send(postHead(padded.size()) + padded);
  const std::string refused = second.readToEnd();
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(refused, HasSubstr("the bridge holds too many request bodies at once"));
  EXPECT_LE(bridge.http().heldBodyBytes(), budget);

  first.send(padded.substr(1000));
  EXPECT_THAT(first.readToEnd(), HasSubstr(R"("status":"ok")"));
  EXPECT_TRUE(waitFor([&] { return bridge.http().heldBodyBytes() == 0; }));
}

void aBodyThatStopsComingIsAnsweredAtTheReadTimeout() {
  BridgeUnderTest bridge({.env = {{"BRIDGE_AUTH_TOKEN", "t"}}, .timings = {.requestRead = 200ms}});
  for (const std::string authorization : {"Authorization: Bearer t\r\n", ""}) {
    RawConnection client(bridge.port());
    client.send(postHead(100, authorization) + "{\"id\":1");
    const std::string reply = client.readToEnd();
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(reply, EndsWith(jsonError(-32600, "invalid body"))) << authorization;
  }
}

void framingThatCannotBeReadIsRefused() {
  BridgeUnderTest bridge;
  const struct {
    std::string request, status, ending;
  } cases[] = {
      {"POST /acp/rpc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501",
       jsonError(-32600, R"(unsupported transfer coding \"gzip\")")},
      {"POST /acp/rpc HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "400",
       jsonError(-32600, "an HTTP/1.1 request needs exactly one Host header")},
  };
  for (const auto& [request, status, ending] : cases) {
    RawConnection client(bridge.port());
    client.send(request);
    const std::string reply = client.readToEnd();
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + status));
    EXPECT_THAT(reply, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_THAT(reply, EndsWith(ending));
  }
}

void identifiersAreShort() {
  BridgeUnderTest bridge;
  const std::string longID(1025, 'i');
  for (const char* key : {"sessionId", "threadId", "turnId", "runId", "runtimeId", "sessionKey"}) {
    for (const char* method :
         {"session.start", "quillmesh.tasks.get", "quillmesh.gateway.request", "health"}) {
      const Json envelope = bridge->rpc(method, {{key, longID}});
      EXPECT_EQ(envelope["error"]["code"], -32602) << key;
      EXPECT_EQ(envelope["error"]["message"], fmt::format("{} is longer than 1024 bytes", key));
    }
  }
  EXPECT_EQ(bridge->rpc("session.close", {{"sessionId", std::string(1024, 'i')}})["ok"], true);
}

void sessionsHoldTheirBytesBound() {
  const std::size_t maxBytes = 1 << 20;
  session::SessionTable table(1000, maxBytes);
  const Json result = {{"output", std::string(100'000, 'o')}};
  const auto kept = table.getOrCreateSession("kept", "");
  kept->recordResult(session::TaskState::Completed, result);
  for (int i = 0; i < 100; ++i) {
    table.getOrCreateSession(std::to_string(i), "")
        ->recordResult(session::TaskState::Completed, result);
  }
  table.find("any");
  EXPECT_LE(table.heldBytes(), maxBytes);
  EXPECT_LT(table.size(), 12U);
  EXPECT_EQ(table.find("kept"), kept);  // in use, so never forgotten
}

// A WebSocket client of /acp that sends raw frames and answers nothing by itself.
class RawWebSocket {
 public:
  explicit RawWebSocket(std::uint16_t port) : connection_(port) {
    connection_.send(
        "GET /acp HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_THAT(connection_.readUntil("\r\n\r\n"), StartsWith("HTTP/1.1 101"));
  }

  // The head of a final, masked frame of `length` bytes; its mask of zeros leaves the payload as
  // it is.
  static std::string frameHead(std::uint64_t length, unsigned char opcode = 0x1) {
    std::string head(1, static_cast<char>(0x80 | opcode));
    const int extension = length < 126 ? 0 : length < 65536 ? 2 : 8;
    head += static_cast<char>(0x80 | (extension == 0 ? length : extension == 2 ? 126 : 127));
    for (int byte = extension - 1; byte >= 0; --byte) {
      head += static_cast<char>((length >> (8 * byte)) & 0xFF);
    }
    return head + std::string(4, '\0');
  }

  void sendText(std::string_view text) {
    connection_.send(frameHead(text.size()) + std::string(text));
  }

  struct Frame {
    int opcode;
    std::string payload;
  };
  // The next frame from the bridge, which masks none.
  Frame readFrame() {
    const std::string head = connection_.read(2);
    std::uint64_t length = head[1] & 0x7F;
    const int extension = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extension > 0) length = 0;
    for (const char byte : connection_.read(extension)) {
      length = length << 8 | static_cast<unsigned char>(byte);
    }
    return {head[0] & 0x0F, connection_.read(length)};
  }

  RawConnection& connection() { return connection_; }

 private:
  RawConnection connection_;
};

constexpr int kPing = 0x9;
constexpr int kPong = 0xA;
constexpr int kText = 0x1;

void aWebSocketFrameThatHasBegunMustFinish() {
  BridgeUnderTest bridge({.timings = {.requestRead = 100ms}});
  for (const std::size_t sent : {0UZ, 100'000UZ}) {
    RawWebSocket client(bridge.port());
    client.connection().send(RawWebSocket::frameHead(63 << 20) + std::string(sent, 'x'));
    EXPECT_EQ(client.connection().readToEnd(), "") << sent;
  }
  RawWebSocket client(bridge.port());
  client.sendText(kHealth);
  EXPECT_THAT(client.readFrame().payload, HasSubstr(R"("status":"ok")"));
}

void webSocketMessagesShareTheBudgetOfBodies() {
  const std::size_t budget = 1 << 20;
  BridgeUnderTest bridge({.env = {{"BRIDGE_MAX_HELD_BODY_BYTES", std::to_string(budget)}}});
  const std::string padded = kHealth + std::string(700 << 10, ' ');
  RawWebSocket first(bridge.port());
  first.connection().send(RawWebSocket::frameHead(padded.size()) + padded.substr(0, 600 << 10));
  ASSERT_TRUE(waitFor([&] { return bridge.http().heldBodyBytes() >= 600 << 10; }));

  RawWebSocket second(bridge.port());
  try {
    second.connection().send(RawWebSocket::frameHead(padded.size()) + padded);
  } catch (const std::runtime_error&) {
    // The bridge may close before it has taken all of it.
  }
  EXPECT_EQ(second.connection().readToEnd(), "");
  EXPECT_LE(bridge.http().heldBodyBytes(), budget);

  first.connection().send(padded.substr(600 << 10));
  EXPECT_THAT(first.readFrame().payload, HasSubstr(R"("status":"ok")"));
}

void anIdleWebSocketIsPingedAndClosedWhenSilent() {
  BridgeUnderTest bridge({.timings = {.webSocketPing = 50ms}});
  RawWebSocket silent(bridge.port());
  EXPECT_EQ(silent.readFrame().opcode, kPing);
  EXPECT_EQ(silent.connection().readToEnd(), "");

  RawWebSocket answering(bridge.port());
  for (int ping = 0; ping < 3; ++ping) {
    const RawWebSocket::Frame frame = answering.readFrame();
    ASSERT_EQ(frame.opcode, kPing);
    answering.connection().send(RawWebSocket::frameHead(frame.payload.size(), kPong) +
                                frame.payload);
  }
  answering.sendText(kHealth);
  EXPECT_THAT(answering.readFrame().payload, HasSubstr(R"("status":"ok")"));
}

void aClientWaitingOnALongTurnIsNotIdle() {
  FakePeerAgent agent;
  agent.on("session.start", {.held = true});
  BridgeUnderTest bridge({.env = {{"HERMES_RPC_URL", agent.url(Wire::WebSocket)}},
                          .timings = {.webSocketPing = 50ms}});
  RawWebSocket waiting(bridge.port());
  waiting.sendText(shared::writeJson(rpcRequest("session.start", turnOn("hermes"), 7)));
  agent.calls().await(1);
  // Another one, idle, shows that the bridge has had the time to ping and to give up.
  RawWebSocket idle(bridge.port());
  EXPECT_EQ(idle.readFrame().opcode, kPing);
  EXPECT_EQ(idle.connection().readToEnd(), "");
  agent.release();
  for (;;) {
    const RawWebSocket::Frame frame = waiting.readFrame();
    ASSERT_EQ(frame.opcode, kText);
    if (json(frame.payload).contains("id")) break;
  }
}

gateway::ConnectResult connectAs(ManagerUnderTest& t, std::string runtimeID) {
  gateway::ConnectRequest request = t.target;
  request.RuntimeID = std::move(runtimeID);
  return t.runtime.blockOn(t.manager.Connect(std::move(request), t.sink));
}

void clientGatewaySessionsAreBounded() {
  ManagerUnderTest t({.maxClientSessions = 2});
  EXPECT_TRUE(connectAs(t, "a").Connected);
  EXPECT_TRUE(connectAs(t, "b").Connected);
  const gateway::ConnectResult refused = connectAs(t, "c");
  EXPECT_EQ(errorOf(refused).Code, "GATEWAY_SESSION_LIMIT");
  EXPECT_THAT(errorOf(refused).Message, HasSubstr("at most 2 at once"));
  EXPECT_TRUE(connectAs(t, gateway::kProductionRuntimeID).Connected);  // counts towards no bound
  // A session that its client disconnected makes room.
  t.manager.Disconnect("a", t.sink);
  EXPECT_TRUE(connectAs(t, "c").Connected);
  EXPECT_EQ(t.manager.sessionCount(), 3U);
  EXPECT_TRUE(t.gatewaySeesOpen(3));
}

void failingGatewaySessionsRetire() {
  gateway::Timings timings = testTimings();
  timings.retireFailing = 30ms;
  ManagerUnderTest t({.timings = timings});
  t.target.Endpoint.Port = refusedPort();
  EXPECT_FALSE(t.connect().Connected);
  EXPECT_TRUE(t.notes.await("session retired after failing for too long"));
  EXPECT_TRUE(waitFor([&] { return t.manager.sessionCount() == 0; }));
  EXPECT_TRUE(t.staysDown());
  EXPECT_EQ(errorOf(t.request("ping")).Code, "OFFLINE");

  // The bridge's own session tries on, for many times as long.
  connectAs(t, gateway::kProductionRuntimeID);
  const std::size_t retired = t.notes.count("retired");
  ASSERT_TRUE(t.notes.await("reconnect firing", t.notes.count("reconnect firing") + 20));
  EXPECT_EQ(t.notes.count("retired"), retired);
  EXPECT_EQ(t.manager.sessionCount(), 1U);
}

void aSigningFailureIsNotRetried() {
  ManagerUnderTest t;
  t.target.Identity.PrivateKeyBase64URL = "";
  EXPECT_EQ(errorOf(t.connect()).Code, "DEVICE_IDENTITY_SIGN_FAILED");
  EXPECT_TRUE(t.staysDown());
  EXPECT_EQ(t.fake.connectionsAccepted(), 1U);
}

// Tens of MiB go through a gateway that stalls, which under the sanitizers takes a good part of
// kPatience even on an idle machine.
constexpr shared::Duration kStallPatience = 3 * kPatience;

// The fake stops reading a connection while a "stall" request is in its hands.
struct Stall {
  explicit Stall(FakeGateway& fake) {
    fake.on("stall", [this](const FakeGateway::Request&) {
      entered = true;
      waitFor([&] { return resumed.load(); }, kStallPatience);
      return FakeGateway::ok();
    });
  }
  std::atomic<bool> entered = false;
  std::atomic<bool> resumed = false;
};

void aGatewayThatStopsReadingGetsNoStaleFrames() {
  gateway::Timings timings = testTimings();
  // Neither the requests that wait for the gateway nor its connection may run out here.
  timings.request = timings.writeStall = kStallPatience;
  ManagerUnderTest t({.timings = timings});
  Stall stall(t.fake);
  ASSERT_TRUE(t.connect().Connected);
  auto stalled = std::async(std::launch::async, [&] { return t.request("stall"); });
  ASSERT_TRUE(waitFor([&] { return stall.entered.load(); }));
  const Json large = {{"data", std::string(2 << 20, 'b')}};

  // One at a time, so that each runs out of time whatever the others do: the first ones fill the
  // kernel's buffers, and each later one is taken back from the queue.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(errorOf(t.request("late", large, 10ms)).Code, "RPC_TIMEOUT");
  }

  // 96 MiB for a queue of 64 MiB. Nothing leaves while the gateway reads nothing, so that the
  // queue fills up whenever the requests come.
  t.fake.on("queued", FakeGateway::ok());
  std::atomic<int> refused = 0;
  std::vector<std::future<gateway::RequestResult>> sent;
  for (int i = 0; i < 48; ++i) {
    sent.push_back(std::async(std::launch::async, [&] {
      gateway::RequestResult outcome = t.request("queued", large);
      refused += errorOf(outcome).Message == "websocket: send queue full";
      return outcome;
    }));
  }
  EXPECT_TRUE(waitFor([&] { return refused > 0; }));
  stall.resumed = true;
  for (auto& result : sent) {
    const gateway::RequestResult outcome = result.get();
    EXPECT_TRUE(outcome || errorOf(outcome).Code == "SOCKET_FAILURE") << errorOf(outcome).Message;
  }
  EXPECT_TRUE(stalled.get());
  EXPECT_TRUE(t.request("ping"));
  // Only frames that had begun to leave before their time ran out reached the gateway.
  EXPECT_LT(t.fake.requests("late").size(), 12U);
}

void aGatewayThatTakesNothingLosesItsConnection() {
  gateway::Timings timings = testTimings();
  timings.writeStall = 100ms;
  ManagerUnderTest t({.timings = timings});
  Stall stall(t.fake);
  ASSERT_TRUE(t.connect().Connected);
  auto stalled = std::async(std::launch::async, [&] { return t.request("stall"); });
  ASSERT_TRUE(waitFor([&] { return stall.entered.load(); }));
  const gateway::RequestResult large = t.request("large", {{"data", std::string(32 << 20, 'b')}});
  EXPECT_EQ(errorOf(large).Code, "SOCKET_CLOSED");
  EXPECT_EQ(errorOf(stalled.get()).Code, "SOCKET_CLOSED");
  EXPECT_TRUE(t.notes.await("snapshot connected", 2));  // as after any loss
  stall.resumed = true;
  EXPECT_TRUE(t.request("ping"));
}

void logLinesStayShortAndAFullStderrStallsNothing() {
  const LogCapture log;
  FakePeerAgent agent;
  agent.on("session.start", {.held = true});
  BridgeUnderTest bridge(
      {.env = {{"HERMES_RPC_URL", agent.url(Wire::WebSocket)}}, .timings = {.keepalive = 2ms}});
  const std::string requestID(2 << 20, 'r');
  // An abandoned stream logs the ids of its request.
  bridge->stream(rpcRequest("session.start", turnOn("hermes"), requestID)).next();
  ASSERT_TRUE(log.await("event=stream_write"));
  agent.release();
  for (const std::string& line : log.matching("")) {
    EXPECT_LT(line.size(), 4 * shared::kMaxQuotedBytes);
  }
  EXPECT_THAT(log.matching("event=stream_write")[0],
              HasSubstr(fmt::format("...[cut, {} bytes in all]\"", requestID.size())));

  // A pipe that nobody reads takes a few lines, and then every line is dropped and counted.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const int stderrFd = shared::setLogDescriptor(pipe[1]);
  const shared::LogQueueStats before = shared::logQueueStats();
  const std::string line(4000, 'x');
  for (int i = 0; i < 5000; ++i) shared::logLine(line);
  const shared::LogQueueStats full = shared::logQueueStats();
  EXPECT_GT(full.dropped, before.dropped);
  EXPECT_LE(full.queuedBytes, 4U << 20);
  // Someone reads again: what waited is written, and a line says how many were dropped.
  std::string drained;
  ASSERT_EQ(::fcntl(pipe[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_TRUE(waitFor([&] {
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
      drained.append(buffer, got);
    return shared::flushLog(0s) && drained.contains("event=lines_dropped");
  }));
  shared::setLogDescriptor(stderrFd);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST(Hostile, WhatAClientOrPeerCanHold) {
  const struct {
    const char* what;
    void (*check)();
  } rows[] = {
      {"bodies that will be refused are counted, not held",
       bodiesThatWillBeRefusedAreCountedNotHeld},
      {"bodies held at once stay within their budget", bodiesHeldAtOnceStayWithinTheirBudget},
      {"a body that stops coming is answered at the read timeout",
       aBodyThatStopsComingIsAnsweredAtTheReadTimeout},
      {"framing that cannot be read is refused", framingThatCannotBeReadIsRefused},
      {"identifiers are short", identifiersAreShort},
      {"sessions hold their bytes bound", sessionsHoldTheirBytesBound},
      {"a WebSocket frame that has begun must finish", aWebSocketFrameThatHasBegunMustFinish},
      {"WebSocket messages share the budget of bodies", webSocketMessagesShareTheBudgetOfBodies},
      {"an idle WebSocket is pinged and closed when silent",
       anIdleWebSocketIsPingedAndClosedWhenSilent},
      {"a client waiting on a long turn is not idle", aClientWaitingOnALongTurnIsNotIdle},
      {"clients' gateway sessions are bounded", clientGatewaySessionsAreBounded},
      {"failing gateway sessions retire", failingGatewaySessionsRetire},
      {"a signing failure is not retried", aSigningFailureIsNotRetried},
      {"a gateway that stops reading gets no stale frames",
       aGatewayThatStopsReadingGetsNoStaleFrames},
      {"a gateway that takes nothing loses its connection",
       aGatewayThatTakesNothingLosesItsConnection},
      {"log lines stay short and a full stderr stalls nothing",
       logLinesStayShortAndAFullStderrStallsNothing},
  };
  for (const auto& [what, check] : rows) {
    SCOPED_TRACE(what);
    check();
  }
}

}  // namespace
}  // namespace quillmesh::test
