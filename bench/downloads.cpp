// A 64 MiB artifact downloaded through the bridge, beside the same file read straight from the fake
// gateway with "quillmesh.artifacts.read"; then the bridge's peak memory during 8 downloads at
// once.
#include <algorithm>
#include <array>
#include <random>

#include "fakes/fake_artifact_files.h"
#include "gateway/identity.h"
#include "gateway/manager.h"
#include "shared/crypto.h"
#include "support/bridge_process.h"
#include "support/load.h"
#include "tasks/artifact_download.h"
#include "tasks/download_urls.h"

namespace quillmesh::bench {
namespace {

using test::Json;
using test::must;

// One number sizes the generated file, the `maxInlineBytes` of the direct read and the limit
// handed to `client.send`, so the three cannot drift apart.
constexpr std::size_t kFileBytes = tasks::openClawArtifactDownloadMaxBytes;
// Odd, so that after sorting the element at kRounds / 2 = 2 is a true median, with two rounds
// below it and two above.
constexpr int kRounds = 5;
constexpr int kConcurrent = 8;
constexpr char kToken[] = "bench-token";
// Repeats the session and run that kReadParams and the signing call in compare() name on their
// own; a change to one must be made in all three.
constexpr char kScope[] = "tasks/bench-session/run-1";
constexpr char kPath[] = "data/blob.bin";
const Json kReadParams = {{"sessionKey", "bench-session"},
                          {"runId", "run-1"},
                          {"relativePath", kPath},
                          {"artifactScope", kScope},
                          {"maxInlineBytes", kFileBytes}};

double megabytesPerSecond(std::size_t bytes, shared::Duration took) {
  return bytes / 1e6 / std::chrono::duration<double>(took).count();
}

// What a client of the gateway must do to hold the file: read the reply and decode its content.
awaitable<std::size_t> readDirect(gateway::Manager& manager) {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const shared::TransportSink none;
  gateway::RequestResult reply = co_await manager.RequestByMode(
      "openclaw", "quillmesh.artifacts.read", kReadParams, 60s, none);
  // Throwing ends the benchmark, so a failed read can never pass for a fast one.
  if (!reply) throw std::runtime_error(reply.error().Message);
  // Takes the base64 text out of the reply without a copy; for 67,108,864 bytes it is 89,478,488
  // characters long.
  std::string content = std::move((*reply)["artifacts"][0]["content"].get_ref<std::string&>());
  // Frees the rest of the reply before the decoding. It must follow the move, which reads through
  // a reference into that reply.
  reply = {};
  must(shared::base64DecodeInPlace(content));
  co_return content.size();
}

// `url` is taken by value, so the coroutine's frame owns it across the suspension; `client` is
// only referred to and must outlive the call.
awaitable<std::size_t> download(const shared::net::HttpClient& client, std::string url) {
  shared::net::ClientRequest request{.method = "GET", .url = std::move(url)};
  request.headers.set("Authorization", fmt::format("Bearer {}", kToken));
  const auto reply = co_await client.send(std::move(request), kFileBytes);
  if (!reply) throw std::runtime_error(reply.error().message);
  if (reply->status != 200)
    throw std::runtime_error(fmt::format("{}: {}", reply->status, reply->body));
  co_return reply->body.size();
}

// `body` must block until its work is done, or only the start of that work is timed. If it throws,
// no duration is returned.
template <typename F>
shared::Duration timed(const F& body) {
  const shared::SteadyTime start = shared::steadyNow();
  body();
  return shared::steadyNow() - start;
}

void compare() {
  // The fixed seed gives the same bytes in every run. Each 64-bit draw supplies one byte, its
  // lowest.
  std::mt19937_64 random(7);
  std::string file(kFileBytes, '\0');
  std::ranges::generate(file, [&] { return static_cast<char>(random()); });
  test::FakeGateway fake;
  fake.records = false;
  test::FakeArtifactFiles files;
  files.put(kScope, kPath, std::move(file));
  files.serveOn(fake);

  test::BridgeProcess bridge(
      {.env = {{"BRIDGE_AUTH_TOKEN", kToken}, {"GATEWAY_RPC_URL", fake.url()}}});
  // Built only now because it needs the address of the running bridge. It shares the bridge's
  // token, and the one URL it signs serves every round and all the concurrent downloads.
  const tasks::ArtifactDownloadSigner signer(
      shared::Env({{"BRIDGE_AUTH_TOKEN", kToken}, {"BRIDGE_PUBLIC_URL", bridge.url()}}));
  const std::string url =
      signer.openClawArtifactDownloadURL("bench-session", "run-1", kScope, kPath);

  shared::Runtime runtime(4);
  const shared::net::Dialer dialer(runtime, shared::Env());
  const shared::net::HttpClient client(dialer, 10min);
  gateway::Manager manager(dialer, {});
  // Declared after the manager, the client and the dialer, so it runs before their destructors and
  // stops the runtime while they still exist, also when an exception leaves the function.
  const shared::Defer stop([&] { runtime.stop(); });
  const gateway::ConnectRequest target{.RuntimeID = gateway::kProductionRuntimeID,
                                       .Mode = "openclaw",
                                       .Endpoint = {.Host = "127.0.0.1", .Port = fake.port()},
                                       .Identity = gateway::generateBridgeGatewayIdentity()};
  if (!runtime.blockOn(manager.Connect(target, {})).Connected)
    throw std::runtime_error("no session");

  // The two take turns, so that both meet the same noise; the median of each.
  std::array<double, kRounds> direct{};
  std::array<double, kRounds> bridged{};
  for (int round = 0; round < kRounds; ++round) {
    direct[round] =
        megabytesPerSecond(kFileBytes, timed([&] { runtime.blockOn(readDirect(manager)); }));
    bridged[round] =
        megabytesPerSecond(kFileBytes, timed([&] { runtime.blockOn(download(client, url)); }));
  }
  std::ranges::sort(direct);
  std::ranges::sort(bridged);

  const pid_t pid = bridge.program().pid();
  // Read after the rounds above, so "idle" includes whatever memory the bridge kept from them.
  const std::size_t idleBytes = residentBytes(pid);
  // Without the reset, the peak would also cover the single downloads of the rounds.
  resetPeakResidentBytes(pid);
  std::atomic<int> done = 0;
  const shared::Duration together = timed([&] {
    for (int i = 0; i < kConcurrent; ++i) {
      // The lambda captures nothing: a coroutine does not keep its closure alive, and this closure
      // is a temporary. Its parameters live in the coroutine's frame instead, and `done` refers to
      // the local that outlasts the wait below. Only a download that returned is counted.
      runtime.spawn("download",
                    [](const shared::net::HttpClient& client, std::string url,
                       std::atomic<int>& done) -> awaitable<void> {
                      co_await download(client, std::move(url));
                      ++done;
                    }(client, url, done));
    }
    if (!test::waitFor([&] { return done == kConcurrent; }, 10min)) {
      throw std::runtime_error("the downloads did not end");
    }
  });
  const double peakMiB = peakResidentBytes(pid) / 1048576.0;

  fmt::print("direct read     {:>8.0f} MB/s (median of {})\n", direct[kRounds / 2], kRounds);
  fmt::print("through bridge  {:>8.0f} MB/s, {:.2f} of direct\n", bridged[kRounds / 2],
             bridged[kRounds / 2] / direct[kRounds / 2]);
  // For 8 downloads of 64 MiB this is 3 * 8 * 64 = 1536 MiB, so a peak of 1152 MiB prints as 0.75.
  const double targetMiB = 3.0 * kConcurrent * kFileBytes / 1048576;
  fmt::print(
      "{} at once      {:>8.0f} MB/s in all; bridge peak RSS {:.0f} MiB (idle {:.0f}), "
      "{:.2f} of 3 x {} x the file\n",
      kConcurrent, megabytesPerSecond(kConcurrent * kFileBytes, together), peakMiB,
      idleBytes / 1048576.0, peakMiB / targetMiB, kConcurrent);
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::compare); }
