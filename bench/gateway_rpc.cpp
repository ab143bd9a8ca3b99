// Requests over one gateway session, beside a bare WebSocket client of the same fake gateway.
#include <array>
#include <ctime>

#include "fakes/fake_gateway.h"
#include "gateway/handshake.h"
#include "gateway/identity.h"
#include "gateway/manager.h"
#include "shared/args.h"
#include "support/load.h"

namespace quillmesh::bench {
namespace {

using shared::Json;
using test::must;

constexpr int kMaxCallers = 256;
constexpr int kRounds = 5;
constexpr auto kRoundTime = 700ms;
constexpr char kMethod[] = "agent.wait";
const Json kParams = {{"runId", "turn-1700000000000000000"}, {"timeoutMs", 1000}};

// The least that a client with many callers must do: write a frame, parse the reply and wake the
// caller whose number it bears. It has no deadlines, no table of requests and no session.
class RawClient {
 public:
  RawClient(const shared::Dialer& dialer, const gateway::ConnectRequest& target) {
    shared::Runtime& runtime = dialer.runtime();
    runtime.spawn("raw client", read(dialer, target));
    runtime.blockOn(signedIn_.wait());
  }

  awaitable<bool> call(int caller) {
    shared::OneShot<Json> reply;
    waiting_[caller] = &reply;
    send(caller, kMethod, kParams);
    const Json frame = co_await reply.wait();
    co_return shared::parseBool(shared::member(frame, "ok"));
  }

 private:
  void send(int id, std::string_view method, const Json& params) {
    must(socket_->send(fmt::format(R"({{"id":"{}","method":"{}","params":{},"type":"req"}})", id,
                                   method, shared::writeJson(params))));
  }

  awaitable<void> read(const shared::Dialer& dialer, gateway::ConnectRequest target) {
    const shared::WebSocketDialOptions options;
    const std::string url = gateway::remoteEndpointURL(target.Endpoint);
    socket_ = must(co_await shared::dialWebSocket(dialer, url, options));
    for (;;) {
      Json frame = test::json(must(co_await socket_->readMessage()));
      if (signedIn_.isSet()) {
        waiting_[std::stoi(shared::StringArg(frame, "id"))].load()->set(std::move(frame));
      } else if (frame["type"] == "event") {
        const std::string nonce = frame["payload"]["nonce"];
        send(0, "connect", gateway::buildConnectParams(target, nonce).value());
      } else {
        signedIn_.set();
      }
    }
  }

  std::shared_ptr<shared::WebSocket> socket_;
  shared::Event signedIn_;
  std::array<std::atomic<shared::OneShot<Json>*>, kMaxCallers> waiting_;
};

awaitable<bool> callSession(gateway::Manager& manager, const shared::TransportSink& sink) {
  const auto result = co_await manager.RequestByMode("openclaw", kMethod, kParams, 2s, sink);
  co_return result.OK;
}

awaitable<std::chrono::nanoseconds> threadCpuTime() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  co_return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

struct Figures : LoadResult {
  double cpuMicros = 0;  // of the client, for one request
};

// One connection keeps the fake on one core, where it may limit both rates alike. The client's own
// CPU time does not depend on that. `runtime` must have one thread.
Figures measure(shared::Runtime& runtime, int callers, const Operation& operation) {
  std::size_t calls = 0;
  const auto before = runtime.blockOn(threadCpuTime());
  const LoadResult load = runLoad(
      runtime, callers,
      [&](int caller) {
        ++calls;
        return operation(caller);
      },
      kRoundTime);
  const std::chrono::duration<double, std::micro> used = runtime.blockOn(threadCpuTime()) - before;
  return {load, used.count() / calls};
}

// The two take turns, so that both meet the same noise; gives the round with the median ratio.
std::pair<Figures, Figures> medianRound(shared::Runtime& runtime, int callers,
                                        const Operation& first, const Operation& second) {
  std::array<std::pair<Figures, Figures>, kRounds> rounds;
  for (auto& round : rounds)
    round = {measure(runtime, callers, first), measure(runtime, callers, second)};
  std::ranges::sort(
      rounds, {}, [](const auto& round) { return round.second.perSecond / round.first.perSecond; });
  return rounds[kRounds / 2];
}

void compare() {
  test::FakeGateway fake({.threads = 1});
  fake.records = false;
  const gateway::ConnectRequest target{.RuntimeID = gateway::kProductionRuntimeID,
                                       .Mode = "openclaw",
                                       .Endpoint = {.Host = "127.0.0.1", .Port = fake.port()},
                                       .Identity = gateway::generateBridgeGatewayIdentity()};

  shared::Runtime runtime(1);
  const shared::Dialer dialer(runtime, shared::Env());
  gateway::Manager manager(dialer, {});
  RawClient raw(dialer, target);
  const shared::Defer stop([&] { runtime.stop(); });
  const shared::TransportSink sink = [](const Json&) {};
  if (!runtime.blockOn(manager.Connect(target, sink)).OK) throw std::runtime_error("no session");

  fmt::print("        raw client                  gateway session             session/raw\n");
  fmt::print(
      "callers    req/s   p99 ms  CPU us      req/s   p99 ms  CPU us   rate  per CPU second\n");
  for (const int callers : {1, 16, kMaxCallers}) {
    const auto [bare, ours] = medianRound(
        runtime, callers, [&](int caller) { return raw.call(caller); },
        [&](int) { return callSession(manager, sink); });
    fmt::print("{:>7} {:>8.0f} {:>8.3f} {:>7.1f} {:>10.0f} {:>8.3f} {:>7.1f} {:>6.2f} {:>15.2f}\n",
               callers, bare.perSecond, bare.p99Ms, bare.cpuMicros, ours.perSecond, ours.p99Ms,
               ours.cpuMicros, ours.perSecond / bare.perSecond, bare.cpuMicros / ours.cpuMicros);
  }
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::compare); }
