// A thousand gateway tasks at once: how fast they are submitted, what each costs while its monitor
// watches it, and how soon a client learns that one has ended.
#include <thread>

#include "fakes/fake_gateway.h"
#include "gateway/identity.h"
#include "gateway/manager.h"
#include "shared/args.h"
#include "support/bridge_process.h"
#include "support/client.h"
#include "support/cores.h"
#include "support/load.h"

namespace quillmesh::bench {
namespace {

using shared::Json;

constexpr int kTasks = 1'000;
constexpr int kEnded = 200;  // of them, ended one at a time to time their completion
constexpr int kAlone = 200;  // submitted one at a time, after the others
constexpr auto kIdle = 10s;

struct Latencies {
  std::mutex mu;
  std::vector<shared::Duration> values;  // guarded by mu

  void add(shared::Duration value) {
    const std::lock_guard lock(mu);
    values.push_back(value);
  }
  double percentileMs(std::size_t p) {
    const std::lock_guard lock(mu);
    std::ranges::sort(values);
    return values.empty() ? 0 : values[(values.size() - 1) * p / 100] / 1.0ms;
  }
};

Json turn(int n) {
  const std::string session = fmt::format("bench-{}", n);
  return {{"sessionId", session},
          {"openclawSessionKey", "agent:main:" + session},
          {"taskPrompt", "say pong"},
          {"routing", {{"explicitExecutionTarget", "gateway"}}}};
}

awaitable<Json> call(const shared::net::HttpClient& client, std::string url, Json request) {
  shared::net::ClientRequest post{.url = std::move(url), .body = shared::writeJson(request)};
  post.headers.set("Content-Type", "application/json");
  const auto response = co_await client.send(std::move(post));
  if (!response || response->status != 200) co_return Json();
  co_return test::json(response->body)["result"];
}

// What the fake takes for the gateway side of a submission (prepare, then chat.send), asked by a
// session in this process by `callers` at once, `rounds` times over.
double fakesOwnP99(const test::FakeGateway& fake, int callers, int rounds) {
  shared::Runtime runtime(2);
  const shared::net::Dialer dialer(runtime, shared::Env());
  gateway::Manager manager(dialer, {});
  const shared::Defer stop([&] { runtime.stop(); });
  const shared::TransportSink sink = [](const Json&) {};
  const gateway::ConnectRequest target{.RuntimeID = "reference",
                                       .Mode = "openclaw",
                                       .Endpoint = {.Host = "127.0.0.1", .Port = fake.port()},
                                       .Identity = gateway::generateBridgeGatewayIdentity()};
  if (!runtime.blockOn(manager.Connect(target, sink)).Connected)
    throw std::runtime_error("no session");

  Latencies latencies;
  std::atomic<int> done = 0;
  for (int n = 0; n < callers; ++n) {
    runtime.spawn("reference", [](gateway::Manager& m, const shared::TransportSink& s,
                                  Latencies& l, std::atomic<int>& d, int n,
                                  int rounds) -> awaitable<void> {
      for (int round = 0; round < rounds; ++round) {
        const std::string run = fmt::format("reference-{}-{}", n, round);
        // g++ 12: named, not a temporary in the co_await (shared/async.h).
        const Json prepare = {{"openclawSessionKey", "agent:main:r"}, {"runId", run}};
        const Json send = {{"sessionKey", "agent:main:r"}, {"message", "say pong"},
                           {"idempotencyKey", run}};
        const auto start = shared::steadyNow();
        co_await m.Request("reference", "quillmesh.session.prepare", prepare, 30s, s);
        co_await m.Request("reference", "chat.send", send, 30s, s);
        l.add(shared::steadyNow() - start);
      }
      ++d;
    }(manager, sink, latencies, done, n, rounds));
  }
  if (!test::waitFor([&] { return done == callers; }, 60s)) throw std::runtime_error("stuck");
  return latencies.percentileMs(99);
}

// Submissions one after the other: the time that the bridge adds to a single one.
void submitOneByOne(shared::Runtime& runtime, const shared::net::HttpClient& client,
                    const std::string& url, int count, Latencies& latencies) {
  for (int n = 0; n < count; ++n) {
    const Json request = test::rpcRequest("session.start", turn(kTasks + n), n);
    const auto sent = shared::steadyNow();
    const Json result = runtime.blockOn(call(client, url, request));
    if (shared::StringArg(result, "status") != "running") throw std::runtime_error("not running");
    latencies.add(shared::steadyNow() - sent);
  }
}

void measure() {
  // The fake on the reference's cores and the bridge on its own, each with a thread a core, so
  // that neither takes CPU from the other or from the callers.
  std::optional<test::FakeGateway> fake;
  {
    const Pinned pin(Role::Reference);
    fake.emplace(test::TestServer::Options{.threads = static_cast<unsigned>(coresEach())});
  }
  fake->records = false;
  const double reference = fakesOwnP99(*fake, kTasks, 1);
  const double referenceAlone = fakesOwnP99(*fake, 1, kAlone);

  test::BridgeProcess bridge = startOn(Role::Bridge, [&] {
    return test::BridgeProcess({.env = {{"GATEWAY_RPC_URL", fake->url()},
                                        {"BRIDGE_IO_THREADS", std::to_string(coresEach())}},
                                .yaml = "openclaw_gateway: {max_active: 5000, max_queued: 0}"});
  });
  const pid_t pid = bridge.program().pid();
  test::Client(bridge.url()).result("system.logs");  // the bridge's own session connects

  shared::Runtime runtime(2);
  const shared::net::Dialer dialer(runtime, shared::Env());
  const shared::net::HttpClient client(dialer, 10min);
  const shared::Defer stop([&] { runtime.stop(); });
  const std::string url = bridge.url("/acp/rpc");

  // Submissions, all at once.
  const std::size_t bytesBefore = residentBytes(pid);
  Latencies submissions;
  std::vector<std::string> runs(kTasks);
  std::atomic<int> submitted = 0;
  const shared::Duration cpuBeforeSubmissions = cpuTime(pid);
  const auto start = shared::steadyNow();
  for (int n = 0; n < kTasks; ++n) {
    runtime.spawn("submit",
                  [](const shared::net::HttpClient& c, std::string u, Latencies& l,
                     std::string& run, std::atomic<int>& s, int n) -> awaitable<void> {
                    const Json request = test::rpcRequest("session.start", turn(n), n);
                    const auto sent = shared::steadyNow();
                    const Json result = co_await call(c, u, request);
                    l.add(shared::steadyNow() - sent);
                    if (shared::StringArg(result, "status") == "running")
                      run = shared::StringArg(result, "runId");
                    ++s;
                  }(client, url, submissions, runs[n], submitted, n));
  }
  if (!test::waitFor([&] { return submitted == kTasks; }, 120s)) throw std::runtime_error("stuck");
  const double wall = (shared::steadyNow() - start) / 1.0s;
  const double submissionMicros = microsEach(cpuTime(pid) - cpuBeforeSubmissions, kTasks);
  if (std::ranges::count(runs, std::string()) != 0) throw std::runtime_error("a task did not run");

  // The tasks sit in their monitors, each probing the gateway, which holds every wait for 1 s.
  std::this_thread::sleep_for(3s);
  const std::size_t bytesAfter = residentBytes(pid);
  const auto probes = [&] {
    const std::string output = bridge.program().output();
    std::size_t count = 0;
    for (std::size_t at = output.find("agent.wait.probe"); at != std::string::npos;
         at = output.find("agent.wait.probe", at + 1)) {
      ++count;
    }
    return count;
  };
  const std::size_t probesBefore = probes();
  const shared::Duration cpuBefore = cpuTime(pid);
  std::this_thread::sleep_for(kIdle);
  fmt::print("probes in the idle time: {}\n", probes() - probesBefore);
  const double cpuShare = ((cpuTime(pid) - cpuBefore) / 1.0s) / (kIdle / 1.0s);

  // Runs end one at a time, each watched by a client that asks about it until it has completed.
  Latencies completions;
  std::atomic<int> completed = 0;
  for (int n = 0; n < kEnded; ++n) {
    const auto ended = shared::steadyNow();
    fake->endRun(runs[n]);
    runtime.spawn("follow",
                  [](const shared::net::HttpClient& c, std::string u, std::string run,
                     shared::SteadyTime e, Latencies& l, std::atomic<int>& d) -> awaitable<void> {
                    // g++ 12: named, not a temporary in the co_await (shared/async.h).
                    const Json get = test::rpcRequest("quillmesh.tasks.get", {{"runId", run}});
                    for (;;) {
                      const Json answer = co_await call(c, u, get);
                      if (shared::StringArg(answer, "status") == "completed") break;
                    }
                    l.add(shared::steadyNow() - e);
                    ++d;
                  }(client, url, runs[n], ended, completions, completed));
    std::this_thread::sleep_for(20ms);
  }
  if (!test::waitFor([&] { return completed == kEnded; }, 60s)) throw std::runtime_error("stuck");

  Latencies alone;
  submitOneByOne(runtime, client, url, kAlone, alone);

  fmt::print("tasks  submitted/s  p99 ms  fake's p99 ms  added p99 ms  KiB/task  % of a core "
             "idle  end to answer p50 ms  p99 ms\n");
  fmt::print("{:>5} {:>12.0f} {:>7.2f} {:>14.2f} {:>13.2f} {:>9.1f} {:>17.2f} {:>21.2f} {:>7.2f}\n",
             kTasks, kTasks / wall, submissions.percentileMs(99), reference,
             submissions.percentileMs(99) - reference,
             (static_cast<double>(bytesAfter) - static_cast<double>(bytesBefore)) / 1024 / kTasks,
             100 * cpuShare, completions.percentileMs(50), completions.percentileMs(99));
  fmt::print("bridge CPU per submission, 1,000 at once: {:.0f} us\n", submissionMicros);
  fmt::print("one at a time: p50 {:.2f} ms, p99 {:.2f} ms; the fake's p99 {:.2f} ms; added p99 {:.2f} ms\n",
             alone.percentileMs(50), alone.percentileMs(99), referenceAlone,
             alone.percentileMs(99) - referenceAlone);
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::measure); }
