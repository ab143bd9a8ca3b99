// Many idle event streams: how many are held, their memory, the CPU that keep-alives cost, and
// whether `health` answers as fast with them as without. The bridge and the fakes have cores of
// their own; the streams' client and the load of `health` run on the load's cores.
#include <sys/resource.h>

#include <thread>

#include "fakes/fake_gateway.h"
#include "fakes/fake_provider.h"
#include "front/timings.h"
#include "support/bridge_process.h"
#include "support/client.h"
#include "support/cores.h"
#include "support/plain_load.h"

namespace quillmesh::bench {
namespace {

using test::Json;

// Streams are opened in waves that the listen backlogs can take.
constexpr int kWave = 250;
constexpr int kHealthCallers = 8;
constexpr int kHealthRounds = 3;
constexpr auto kHealthRoundTime = 1s;

// The median p99 of `health` in ms, from a few callers that keep the bridge busy.
double healthP99(const test::BridgeProcess& bridge) {
  const std::vector<std::string> bodies(kHealthCallers,
                                        R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  std::vector<double> p99s;
  for (int round = 0; round < kHealthRounds; ++round) {
    p99s.push_back(plainLoad({bridge.port()}, bodies, kHealthRoundTime).p99Ms);
  }
  return median(p99s);
}

test::BridgeProcess startBridge(shared::Env::Map env) {
  return startOn(Role::Bridge, [&] { return test::BridgeProcess({.env = std::move(env)}); });
}

struct Tally {
  std::atomic<int> keepalives = 0;
  std::atomic<int> ended = 0;
};

awaitable<void> holdStream(const shared::net::HttpClient& client, std::string url, Json body,
                           Tally& tally) {
  const shared::Defer count([&] { ++tally.ended; });
  shared::net::ClientRequest request{.url = std::move(url), .body = shared::writeJson(body)};
  request.headers.set("Accept", "text/event-stream");
  const auto reply = co_await client.open(std::move(request));
  while (reply && !(*reply)->done()) {
    const auto piece = co_await (*reply)->readSome();
    if (!piece) break;
    tally.keepalives += piece->contains("quillmesh.bridge.keepalive");
  }
}

// What the streams of one run added to the bridge's resident memory.
struct Growth {
  int streams = 0;
  double bytes = 0;
};

// Opens `streams` streams, whose requests a fake counts in `arrived` and never answers.
Growth measure(const char* kind, int streams, test::BridgeProcess& bridge,
               const std::function<Json(int)>& request, const std::atomic<int>& arrived) {
  Tally tally;
  shared::Runtime runtime(2);
  const shared::net::Dialer dialer(runtime, shared::Env());
  const shared::net::HttpClient client(dialer, 10min);
  const shared::Defer stop([&] { runtime.stop(); });

  const pid_t pid = bridge.program().pid();
  const double idleP99 = healthP99(bridge);
  const std::size_t bytesBefore = residentBytes(pid);
  for (int opened = 1; opened <= streams; ++opened) {
    runtime.spawn("stream", holdStream(client, bridge.url("/acp/rpc"), request(opened), tally));
    if (opened % kWave != 0 && opened != streams) continue;
    if (!test::waitFor([&] { return arrived >= opened; })) {
      throw std::runtime_error(fmt::format("only {} streams opened", arrived.load()));
    }
  }

  const shared::Duration cpuBefore = cpuTime(pid);
  const int keepalivesBefore = tally.keepalives;
  std::this_thread::sleep_for(front::httpSSEKeepaliveInterval + 1s);
  const double cpuMicros = (cpuTime(pid) - cpuBefore) / 1.0us;
  const int keepalives = tally.keepalives - keepalivesBefore;
  const double grown = static_cast<double>(residentBytes(pid)) - static_cast<double>(bytesBefore);
  const double kibEach = grown / 1024.0 / streams;
  const double heldP99 = healthP99(bridge);
  fmt::print("{:<16} {:>7} {:>7} {:>12.1f} {:>12} {:>9.1f} {:>10.2f} {:>12.3f} {:>7.3f}\n", kind,
             streams, streams - tally.ended, kibEach, keepalives, cpuMicros / keepalives,
             100 * cpuMicros / (front::httpSSEKeepaliveInterval / 1us), idleP99, heldP99);
  return {streams, grown};
}

// The growth of two runs as a part that every run pays once (first uses of code, thread caches,
// the arenas of threads that turns first use) and a part for each stream, which KiB/stream mixes.
void printParts(const char* kind, const Growth& fewer, const Growth& more) {
  const double each = (more.bytes - fewer.bytes) / (more.streams - fewer.streams);
  const double once = fewer.bytes - each * fewer.streams;
  fmt::print("{:<16} of that, {:.2f} KiB a stream and {:.0f} KiB once\n", kind, each / 1024,
             once / 1024);
}

// Each turn also holds a connection to its agent, so it takes two descriptors.
Growth measureTurns(int streams) {
  constexpr int kOtherDescriptors = 64;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  streams = std::min<rlim_t>(streams, (limit.rlim_cur - kOtherDescriptors) / 2);

  std::atomic<int> arrived = 0;
  test::FakePeerAgent agent =
      startOn(Role::Reference, [] { return test::FakePeerAgent({.record = false}); });
  agent.on("session.start", [&](const auto&) -> test::FakeProvider::Answer {
    ++arrived;
    return {.held = true};
  });
  test::BridgeProcess bridge =
      startBridge({{"HERMES_RPC_URL", agent.url(test::Wire::Http)},
                   {"BRIDGE_IO_THREADS", std::to_string(coresEach())}});
  const auto request = [](int n) {
    Json params = test::turnOn("hermes");
    params["sessionId"] = fmt::format("session-{}", n);
    return test::rpcRequest("session.start", params, n);
  };
  return measure("agent turn", streams, bridge, request, arrived);
}

// These share one gateway connection, so each takes one descriptor.
Growth measureGatewayRequests(int streams) {
  std::atomic<int> arrived = 0;
  test::FakeGateway gateway = startOn(Role::Reference, [] { return test::FakeGateway(); });
  gateway.records = false;
  gateway.on("skills.status", [&](const auto&) {
    ++arrived;
    return test::FakeGateway::Answer();
  });
  test::BridgeProcess bridge = startBridge(
      {{"GATEWAY_RPC_URL", gateway.url()}, {"BRIDGE_IO_THREADS", std::to_string(coresEach())}});
  test::Client(bridge.url()).result("system.logs");  // connects
  const auto request = [](int n) {
    return test::rpcRequest("quillmesh.gateway.request",
                            {{"method", "skills.status"}, {"timeoutMs", 600'000}}, n);
  };
  return measure("gateway request", streams, bridge, request, arrived);
}

}  // namespace
}  // namespace quillmesh::bench

int main() {
  return quillmesh::bench::run([] {
    fmt::print("health: {} callers, the median p99 of {} rounds, before the streams and with them\n",
               quillmesh::bench::kHealthCallers, quillmesh::bench::kHealthRounds);
    fmt::print(
        "waiting on       streams    held   KiB/stream  keep-alives  us each  % of a core  "
        "health: idle    held\n");
    using quillmesh::bench::Growth;
    const Growth turns = quillmesh::bench::measureTurns(1'000);
    const Growth moreTurns = quillmesh::bench::measureTurns(10'000);
    const Growth requests = quillmesh::bench::measureGatewayRequests(1'000);
    const Growth moreRequests = quillmesh::bench::measureGatewayRequests(10'000);
    quillmesh::bench::printParts("agent turn", turns, moreTurns);
    quillmesh::bench::printParts("gateway request", requests, moreRequests);
  });
}
