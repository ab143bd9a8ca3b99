// The bridge as a process.
#include <gmock/gmock.h>

#include <csignal>

#include "fakes/fake_provider.h"
#include "shared/text.h"
#include "support/bridge_process.h"
#include "support/client.h"

namespace quillmesh::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// The commit of the checkout in which the bridge was built.
std::string checkoutCommit() {
  // Git runs from the directory of the executable, not from the test's working directory, so the
  // answer is right only while the build directory lies inside the checkout.
  const auto builtIn = std::filesystem::path(bridgeExecutable()).parent_path();
  Program git({"git", "-C", builtIn, "rev-parse", "--short", "HEAD"});
  git.wait();
  return shared::trim(git.output());
}

TEST(Hosting, ReportsItsVersionAndFeedsTheLogRing) {
  BridgeProcess bridge(
      {.env = {{"GATEWAY_RPC_URL", fmt::format("ws://127.0.0.1:{}", refusedPort())}}});
  Client client(bridge.url());
  const Json ping = client.request("GET", "/api/ping").json();
  EXPECT_THAT(ping["version"].get<std::string>(), testing::MatchesRegex("v[0-9.]+"));
  EXPECT_EQ(ping["commit"], checkoutCommit());
  EXPECT_THAT(ping["buildDate"].get<std::string>(),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  // This test sets no token, so the bridge warns that authorisation is off. Index 0 requires that
  // warning to be the first line in the ring.
  EXPECT_THAT(client.result("system.logs")["bridgeLogs"][0].get<std::string>(),
              HasSubstr("level=warn component=bridge event=auth_disabled"));
  bridge.program().signal(SIGINT);
  EXPECT_EQ(bridge.program().wait(), 0);
}

TEST(Hosting, FailsWhenItCannotListen) {
  const BridgeProcess first;
  for (const std::string& address : {first.url().substr(7), std::string("no-port")}) {
    Program second({bridgeExecutable()}, {{"BRIDGE_LISTEN_ADDR", address}});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_THAT(second.output(), HasSubstr("event=listen_failed error=\"listen on " + address));
  }
}

class Stopping : public testing::Test {
 protected:
  // The turn stays unanswered until `agent.release()`. This body runs after the members are built,
  // so the bridge is already up, but no turn has been sent yet.
  Stopping() { agent.on("session.start", {.result = {{"output", "late"}}, .held = true}); }

  const Json turn = rpcRequest("session.start", turnOn("hermes"));
  FakePeerAgent agent;
  // The agent must be declared above the bridge and the bridge above the client, because each one
  // needs the URL of the one before.
  BridgeProcess bridge{
      {.env = {{"HERMES_RPC_URL", agent.url(Wire::Http)}, {"BRIDGE_AUTH_TOKEN", "s3cret"}}}};
  Client client{bridge.url(), {{"Authorization", "Bearer s3cret"}}};
};

TEST_F(Stopping, FinishesRequestsInFlightAndTakesNoNewOnes) {
  RawConnection idle(bridge.port());
  SocketClient idleSocket = client.webSocket();
  SocketClient busySocket = client.webSocket();
  busySocket.send(turn);
  // Waits for a first message about the turn, so that the signal cannot overtake it.
  busySocket.read();
  EventStream events = client.stream(turn);

  bridge.program().signal(SIGTERM);
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_EQ(idleSocket.readText().error().message, "websocket: close 1001");
  // The turns are still held here, so the refusal comes from a bridge that is draining, not from
  // one that has exited.
  EXPECT_THROW(RawConnection(bridge.port()), std::runtime_error);

  agent.release();
  EXPECT_EQ(events.rest().back()["result"]["output"], "late");
  EXPECT_EQ(busySocket.read()["result"]["output"], "late");
  EXPECT_EQ(busySocket.readText().error().message, "websocket: close 1001");
  EXPECT_EQ(bridge.program().wait(), 0);
  EXPECT_THAT(bridge.program().output(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(bridge.program().output(), Not(HasSubstr("level=warn")));
}

TEST_F(Stopping, ASecondSignalCutsThemShort) {
  EventStream events = client.stream(turn);
  bridge.program().signal(SIGTERM);
  // Pending signals of one kind merge into one, so the second SIGTERM must wait until the bridge
  // has acted on the first.
  bridge.program().awaitLine("event=stopping");
  bridge.program().signal(SIGTERM);
  EXPECT_EQ(bridge.program().wait(), 0);
  // The agent is never released, so the stream can end only by being cut.
  EXPECT_THROW(events.rest(), std::runtime_error);
}

}  // namespace
}  // namespace quillmesh::test
