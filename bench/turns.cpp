// `session.start` through the bridge to a fast agent, beside the same call made to the agent
// itself. The agent is the plain Beast server, with as many threads as the bridge; both have cores
// of their own, and the callers are plain Beast clients on the load's cores. Two minimal relays on
// the bridge's cores take their turns too: the floor of any relay, and of one that must read and
// write JSON-RPC; to a WebSocket agent, each opens a connection for each call, as the bridge does.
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

// What one server did under one load.
struct Measured {
  LoadResult load;
  // CPU per call, in all and apart.
  double cpuMicros = 0;
  double userMicros = 0;
  double systemMicros = 0;
};

Measured measure(pid_t server, const Target& target, const std::vector<std::string>& bodies) {
  const shared::Duration before = cpuTime(server);
  const CpuSplit splitBefore = cpuSplit(server);
  Measured measured{.load = plainLoad(target, bodies, kRoundTime)};
  const CpuSplit split = cpuSplit(server);
  const auto calls = static_cast<double>(measured.load.calls);
  measured.cpuMicros = microsEach(cpuTime(server) - before, calls);
  measured.userMicros = microsEach(split.user - splitBefore.user, calls);
  measured.systemMicros = microsEach(split.system - splitBefore.system, calls);
  return measured;
}

// A server that callers reach, and the process whose CPU is counted.
struct Contender {
  std::string name;
  pid_t pid;
  Target target;
};

// Each contender's measure, in their order: the agent called directly first.
using Round = std::vector<Measured>;

// A figure of one contender's measure, beside the direct call's of the same round.
using Figure = double (*)(const Measured& own, const Measured& direct);

double rate(const Measured& own, const Measured&) { return own.load.perSecond; }
double ratio(const Measured& own, const Measured& direct) {
  return own.load.perSecond / direct.load.perSecond;
}
double addedP50(const Measured& own, const Measured& direct) {
  return own.load.p50Ms - direct.load.p50Ms;
}
double addedP99(const Measured& own, const Measured& direct) {
  return own.load.p99Ms - direct.load.p99Ms;
}
double cpu(const Measured& own, const Measured&) { return own.cpuMicros; }
double userTime(const Measured& own, const Measured&) { return own.userMicros; }
double systemTime(const Measured& own, const Measured&) { return own.systemMicros; }

double medianOf(const std::vector<Round>& rounds, std::size_t contender, Figure figure) {
  std::vector<double> values;
  for (const Round& round : rounds) values.push_back(figure(round[contender], round[0]));
  return median(values);
}

// Prints the bridge's rows; returns those of every contender.
std::string compareOver(Wire wire) {
  const bool webSocket = wire == Wire::WebSocket;
  const ReferenceServer agent({.threads = coresEach(), .result = kAgentResult});
  test::BridgeProcess bridge = startOn(Role::Bridge, [&] {
    return test::BridgeProcess({.env = {{"HERMES_RPC_URL", agent.url(webSocket)},
                                        {"BRIDGE_IO_THREADS", std::to_string(coresEach())}}});
  });
  std::vector<Contender> contenders = {
      {"agent, direct", agent.pid(), {agent.port(), webSocket ? "/acp" : "/acp/rpc", wire}},
      {"bridge", bridge.program().pid(), {bridge.port()}}};
  const ReferenceRelay opaque(agent.port(), ReferenceRelay::Mode::Opaque, webSocket);
  const ReferenceRelay json(agent.port(), ReferenceRelay::Mode::Json, webSocket);
  contenders.push_back({"opaque relay", opaque.pid(), {opaque.port()}});
  contenders.push_back({"JSON relay", json.pid(), {json.port()}});

  std::string relayTable;
  for (const int callers : {1, 8, 64}) {
    std::vector<std::string> bodies;
    for (int caller = 0; caller < callers; ++caller) bodies.push_back(turnRequest(caller));
    std::vector<Round> rounds(kRounds);
    for (Round& round : rounds) {
      for (const Contender& contender : contenders) {
        round.push_back(measure(contender.pid, contender.target, bodies));
      }
    }
    const auto of = [&](std::size_t contender, Figure figure) {
      return medianOf(rounds, contender, figure);
    };
    fmt::print("{:<9} {:>7} {:>10.0f} {:>10.0f} {:>6.2f} {:>14.3f} {:>8.3f} {:>13.1f} {:>12.1f}\n",
               webSocket ? "WebSocket" : "HTTP", callers, of(0, rate), of(1, rate), of(1, ratio),
               of(1, addedP50), of(1, addedP99), of(1, cpu), of(0, cpu));
    // A row for every contender, with user and system time apart.
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      relayTable += fmt::format(
          "{:<13} {:>7} {:>10.0f} {:>6.2f} {:>14.3f} {:>8.3f} {:>11.1f} {:>7.1f} {:>7.1f}\n",
          contenders[i].name, callers, of(i, rate), of(i, ratio), of(i, addedP50), of(i, addedP99),
          of(i, cpu), of(i, userTime), of(i, systemTime));
    }
  }
  return relayTable;
}

void compare() {
  fmt::print("Bridge and agent with {} threads each; the median of {} rounds of {} s.\n",
             coresEach(), kRounds, kRoundTime / 1s);
  fmt::print(
      "agent     callers   direct/s   bridge/s  ratio  added: p50 ms   p99 ms  bridge CPU us  "
      "agent CPU us\n");
  const std::string httpTable = compareOver(Wire::Http);
  const std::string webSocketTable = compareOver(Wire::WebSocket);
  const std::pair<const char*, const std::string*> tables[] = {{"HTTP", &httpTable},
                                                                {"WebSocket", &webSocketTable}};
  for (const auto& [agent, table] : tables) {
    fmt::print(
        "\n{} agent, beside minimal relays on the bridge's cores (the same rounds; CPU of the "
        "server named, per turn):\n"
        "server        callers     rate/s  ratio  added: p50 ms   p99 ms CPU us/turn    user  "
        "system\n{}",
        agent, *table);
  }
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::compare); }
