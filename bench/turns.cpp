// `session.start` through the bridge to a peer agent, beside the same call made to the agent
// itself.
#include "fakes/fake_provider.h"
#include "support/bridge_process.h"
#include "support/load.h"

namespace quillmesh::bench {
namespace {

using test::Wire;

std::string turnRequest(int caller) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":"1","method":"session.start","params":{{"sessionId":"s{}",)"
      R"("taskPrompt":"Summarise the open changes of this repository.","routing":)"
      R"({{"explicitExecutionTarget":"singleAgent","explicitProviderId":"hermes"}}}}}})",
      caller);
}

// One connection for each turn, which is how the bridge must call an agent.
awaitable<bool> callOverWebSocket(const shared::Dialer& dialer, std::string url, std::string body) {
  const shared::WebSocketDialOptions options;
  const auto socket = co_await shared::dialWebSocket(dialer, std::move(url), options);
  if (!socket || !(*socket)->send(std::move(body))) co_return false;
  const auto reply = co_await (*socket)->readMessage(test::kPatience);
  co_return reply && reply->contains("\"result\":");
}

void compareOver(Wire wire) {
  const test::FakePeerAgent agent({.record = false});
  test::BridgeProcess bridge(
      {.env = {{"HERMES_RPC_URL", agent.url(wire)}, {"BRIDGE_IO_THREADS", "4"}}});
  const std::string agentUrl = agent.url(wire) + (wire == Wire::Http ? "/acp/rpc" : "/acp");
  const std::string bridgeUrl = bridge.url("/acp/rpc");

  shared::Runtime runtime(2);
  const shared::Dialer dialer(runtime, shared::Env());
  const shared::HttpClient client(dialer, test::kPatience);
  const Operation callAgent = [&](int caller) {
    if (wire == Wire::Http) return postRpc(client, agentUrl, turnRequest(caller));
    return callOverWebSocket(dialer, agentUrl, turnRequest(caller));
  };
  std::atomic<long> turns = 0;
  const Operation callBridge = [&](int caller) {
    ++turns;
    return postRpc(client, bridgeUrl, turnRequest(caller));
  };

  for (const int callers : {1, 8, 64}) {
    const LoadResult direct = runLoad(runtime, callers, callAgent);
    const shared::Duration cpuBefore = cpuTime(bridge.program().pid());
    const LoadResult relayed = runLoad(runtime, callers, callBridge);
    const auto cpuPerTurn = (cpuTime(bridge.program().pid()) - cpuBefore) / turns.exchange(0);
    fmt::print("{:<9} {:>7} {:>10.0f} {:>10.0f} {:>6.2f} {:>14.3f} {:>8.3f} {:>12}\n",
               wire == Wire::Http ? "HTTP" : "WebSocket", callers, direct.perSecond,
               relayed.perSecond, relayed.perSecond / direct.perSecond,
               relayed.p50Ms - direct.p50Ms, relayed.p99Ms - direct.p99Ms, cpuPerTurn / 1us);
  }
}

void compare() {
  fmt::print(
      "agent     callers   direct/s   bridge/s  ratio  added: p50 ms   p99 ms  CPU us/turn\n");
  compareOver(Wire::Http);
  compareOver(Wire::WebSocket);
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::compare); }
