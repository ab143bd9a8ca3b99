// Requests over one gateway session, beside a plain Beast WebSocket client of the same fake
// gateway. The fake has a core of its own; both clients run on one thread of the load's cores.
#include <array>
#include <ctime>

#include "fakes/fake_gateway.h"
#include "gateway/handshake.h"
#include "gateway/identity.h"
#include "gateway/manager.h"
#include "support/cores.h"
#include "support/plain_gateway_client.h"

namespace quillmesh::bench {
namespace {

using shared::Json;

constexpr int kMaxCallers = 256;
constexpr int kRounds = 5;
constexpr auto kRoundTime = 700ms;
constexpr char kMethod[] = "agent.wait";
const Json kParams = {{"runId", "turn-1700000000000000000"}, {"timeoutMs", 1000}};

awaitable<bool> callSession(gateway::Manager& manager, const shared::TransportSink& sink) {
  const auto result = co_await manager.RequestByMode("openclaw", kMethod, kParams, 2s, sink);
  co_return result.has_value();
}

awaitable<std::chrono::nanoseconds> threadCpuTime() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  co_return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

struct Figures : LoadResult {
  double cpuMicros = 0;  // of the client, for one request
};

Figures perCall(const LoadResult& load, shared::Duration used) {
  return {load, microsEach(used, load.calls)};
}

// One connection keeps the fake on one core, where it may limit both rates alike. The client's own
// CPU time does not depend on that. `runtime` must have one thread.
Figures measureSession(shared::Runtime& runtime, int callers, gateway::Manager& manager) {
  const shared::TransportSink sink = [](const Json&) {};
  const auto before = runtime.blockOn(threadCpuTime());
  const LoadResult load = runLoad(
      runtime, callers, [&](int) { return callSession(manager, sink); }, kRoundTime);
  return perCall(load, runtime.blockOn(threadCpuTime()) - before);
}

Figures measurePlain(PlainGatewayClient& client, int callers) {
  const auto before = client.cpuTime();
  const LoadResult load = client.load(callers, kMethod, kParams, kRoundTime);
  return perCall(load, client.cpuTime() - before);
}

void compare() {
  std::optional<test::FakeGateway> fake;
  {
    const Pinned pin(Role::Reference);
    fake.emplace(test::TestServer::Options{.threads = 1});
  }
  fake->records = false;
  // At once, as for a run that has ended: the fake would otherwise wait out the timeout.
  fake->on(kMethod, test::FakeGateway::ok({{"runId", kParams["runId"]}, {"status", "ok"}}));
  const gateway::ConnectRequest target{.RuntimeID = gateway::kProductionRuntimeID,
                                       .Mode = "openclaw",
                                       .Endpoint = {.Host = "127.0.0.1", .Port = fake->port()},
                                       .Identity = gateway::generateBridgeGatewayIdentity()};

  shared::Runtime runtime(1);
  const shared::net::Dialer dialer(runtime, shared::Env());
  gateway::Manager manager(dialer, {});
  PlainGatewayClient plain(fake->port(), [&](const std::string& nonce) {
    return shared::writeJson(gateway::buildConnectParams(target, nonce).value());
  });
  const shared::Defer stop([&] { runtime.stop(); });
  const shared::TransportSink sink = [](const Json&) {};
  if (!runtime.blockOn(manager.Connect(target, sink)).Connected)
    throw std::runtime_error("no session");

  fmt::print("The round with the median ratio of {}.\n", kRounds);
  fmt::print("        plain Beast client          gateway session             session/plain\n");
  fmt::print(
      "callers    req/s   p99 ms  CPU us      req/s   p99 ms  CPU us   rate  per CPU second\n");
  for (const int callers : {1, 16, kMaxCallers}) {
    // The two take turns, so that both meet the same noise.
    std::array<std::pair<Figures, Figures>, kRounds> rounds;
    for (auto& round : rounds) {
      round = {measurePlain(plain, callers), measureSession(runtime, callers, manager)};
    }
    std::ranges::sort(rounds, {}, [](const auto& round) {
      return round.second.perSecond / round.first.perSecond;
    });
    const auto [bare, ours] = rounds[kRounds / 2];
    fmt::print("{:>7} {:>8.0f} {:>8.3f} {:>7.1f} {:>10.0f} {:>8.3f} {:>7.1f} {:>6.2f} {:>15.2f}\n",
               callers, bare.perSecond, bare.p99Ms, bare.cpuMicros, ours.perSecond, ours.p99Ms,
               ours.cpuMicros, ours.perSecond / bare.perSecond, bare.cpuMicros / ours.cpuMicros);
  }
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::compare); }
