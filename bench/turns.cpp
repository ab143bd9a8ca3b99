// `session.start` through the bridge to a fast agent, beside the same call made to the agent
// itself. The agent is the plain Beast server, with as many threads as the bridge; both have cores
// of their own, and the callers are plain Beast clients on the load's cores.
#include "support/bridge_process.h"
#include "support/cores.h"
#include "support/plain_load.h"
#include "support/reference.h"

namespace quillmesh::bench {
namespace {

using test::Wire;

constexpr int kRounds = 3;
constexpr auto kRoundTime = 2s;
constexpr char kAgentResult[] = R"({"output":"pong","success":true})";

std::string turnRequest(int caller) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":"1","method":"session.start","params":{{"sessionId":"s{}",)"
      R"("taskPrompt":"Summarise the open changes of this repository.","routing":)"
      R"({{"explicitExecutionTarget":"singleAgent","explicitProviderId":"hermes"}}}}}})",
      caller);
}

struct Round {
  LoadResult direct;
  LoadResult relayed;
  double bridgeMicros = 0;  // CPU of the bridge, for one relayed turn
  double agentMicros = 0;   // CPU of the agent, for one direct turn
};

void compareOver(Wire wire) {
  const bool webSocket = wire == Wire::WebSocket;
  const ReferenceServer agent({.threads = coresEach(), .result = kAgentResult});
  test::BridgeProcess bridge = startOn(Role::Bridge, [&] {
    return test::BridgeProcess({.env = {{"HERMES_RPC_URL", agent.url(webSocket)},
                                        {"BRIDGE_IO_THREADS", std::to_string(coresEach())}}});
  });
  const Target direct{agent.port(), webSocket ? "/acp" : "/acp/rpc", wire};
  const Target relayed{bridge.port()};

  for (const int callers : {1, 8, 64}) {
    std::vector<std::string> bodies;
    for (int caller = 0; caller < callers; ++caller) bodies.push_back(turnRequest(caller));
    std::vector<Round> rounds(kRounds);
    for (Round& round : rounds) {
      const shared::Duration agentBefore = cpuTime(agent.pid());
      round.direct = plainLoad(direct, bodies, kRoundTime);
      round.agentMicros = microsEach(cpuTime(agent.pid()) - agentBefore, round.direct.calls);
      const shared::Duration bridgeBefore = cpuTime(bridge.program().pid());
      round.relayed = plainLoad(relayed, bodies, kRoundTime);
      round.bridgeMicros =
          microsEach(cpuTime(bridge.program().pid()) - bridgeBefore, round.relayed.calls);
    }
    const auto medianOf = [&](const std::function<double(const Round&)>& figure) {
      std::vector<double> values;
      for (const Round& round : rounds) values.push_back(figure(round));
      return median(values);
    };
    fmt::print(
        "{:<9} {:>7} {:>10.0f} {:>10.0f} {:>6.2f} {:>14.3f} {:>8.3f} {:>13.1f} {:>12.1f}\n",
        webSocket ? "WebSocket" : "HTTP", callers,
        medianOf([](const Round& r) { return r.direct.perSecond; }),
        medianOf([](const Round& r) { return r.relayed.perSecond; }),
        medianOf([](const Round& r) { return r.relayed.perSecond / r.direct.perSecond; }),
        medianOf([](const Round& r) { return r.relayed.p50Ms - r.direct.p50Ms; }),
        medianOf([](const Round& r) { return r.relayed.p99Ms - r.direct.p99Ms; }),
        medianOf([](const Round& r) { return r.bridgeMicros; }),
        medianOf([](const Round& r) { return r.agentMicros; }));
  }
}

void compare() {
  fmt::print("Bridge and agent with {} threads each; the median of {} rounds of {} s.\n",
             coresEach(), kRounds, kRoundTime / 1s);
  fmt::print(
      "agent     callers   direct/s   bridge/s  ratio  added: p50 ms   p99 ms  bridge CPU us  "
      "agent CPU us\n");
  compareOver(Wire::Http);
  compareOver(Wire::WebSocket);
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::compare); }
