// What a hostile client or peer can hold: each row makes the bridge answer as it must, and shows
// that memory or work stays within its bound.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "fakes/fake_provider.h"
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
  BridgeUnderTest bridge({.env = {{"BRIDGE_AUTH_TOKEN", "t"}},
                          .timings = {.requestRead = 200ms}});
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
    for (const char* method : {"session.start", "quillmesh.tasks.get", "quillmesh.gateway.request"}) {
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
    table.getOrCreateSession(std::to_string(i), "")->recordResult(session::TaskState::Completed,
                                                                  result);
  }
  table.find("any");
  EXPECT_LE(table.heldBytes(), maxBytes);
  EXPECT_LT(table.size(), 12U);
  EXPECT_EQ(table.find("kept"), kept);  // in use, so never forgotten
}

void logLinesStayShortAndAFullStderrStallsNothing() {
  const LogCapture log;
  FakePeerAgent agent;
  agent.on("session.start", {.held = true});
  BridgeUnderTest bridge({.env = {{"HERMES_RPC_URL", agent.url(Wire::WebSocket)}},
                          .timings = {.keepalive = 2ms}});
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
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) drained.append(buffer, got);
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
      {"bodies that will be refused are counted, not held", bodiesThatWillBeRefusedAreCountedNotHeld},
      {"bodies held at once stay within their budget", bodiesHeldAtOnceStayWithinTheirBudget},
      {"a body that stops coming is answered at the read timeout",
       aBodyThatStopsComingIsAnsweredAtTheReadTimeout},
      {"framing that cannot be read is refused", framingThatCannotBeReadIsRefused},
      {"identifiers are short", identifiersAreShort},
      {"sessions hold their bytes bound", sessionsHoldTheirBytesBound},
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
