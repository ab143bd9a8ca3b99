#include "support/load.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <latch>
#include <sstream>

namespace quillmesh::bench {
namespace {

constexpr auto kWarmUp = 500ms;

struct Load {
  const Operation& operation;
  shared::SteadyTime start;
  shared::SteadyTime end;
  std::vector<std::vector<shared::Duration>> latencies;  // one list for each caller
  std::latch finished;
  std::atomic<bool> failed = false;
};

awaitable<void> drive(std::shared_ptr<Load> load, int caller) {
  const shared::Defer report([&] { load->finished.count_down(); });
  for (auto before = shared::steadyNow(); before < load->end && !load->failed;) {
    const bool succeeded = co_await load->operation(caller);
    if (!succeeded) load->failed = true;
    const auto after = shared::steadyNow();
    if (before >= load->start) load->latencies[caller].push_back(after - before);
    before = after;
  }
}

}  // namespace

LoadResult runLoad(shared::Runtime& runtime, int callers, const Operation& operation,
                   shared::Duration duration) {
  const shared::SteadyTime start = shared::deadlineAfter(kWarmUp);
  const std::shared_ptr<Load> load(
      new Load{operation, start, start + duration, {}, std::latch(callers)});
  load->latencies.resize(callers);
  for (int caller = 0; caller < callers; ++caller) runtime.spawn("load", drive(load, caller));
  load->finished.wait();

  std::vector<shared::Duration> all;
  for (const auto& own : load->latencies) all.insert(all.end(), own.begin(), own.end());
  if (load->failed || all.empty()) throw std::runtime_error("a call failed under load");
  std::ranges::sort(all);
  const auto percentile = [&](std::size_t p) { return all[all.size() * p / 100] / 1.0ms; };
  return {static_cast<double>(all.size() / (duration / 1.0s)), static_cast<double>(percentile(50)),
          static_cast<double>(percentile(99))};
}

awaitable<bool> postRpc(const shared::HttpClient& client, std::string url, std::string body) {
  shared::ClientRequest request{.url = std::move(url), .body = std::move(body)};
  request.headers.set("Content-Type", "application/json");
  const auto response = co_await client.send(std::move(request));
  co_return response && response->status == 200 && response->body.contains("\"result\":");
}

std::size_t residentBytes(pid_t pid) {
  std::size_t totalPages = 0;
  std::size_t residentPages = 0;
  std::istringstream(test::readFile(fmt::format("/proc/{}/statm", pid))) >> totalPages >>
      residentPages;
  return residentPages * ::sysconf(_SC_PAGESIZE);
}

std::size_t peakResidentBytes(pid_t pid) {
  std::istringstream status(test::readFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    std::size_t kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %zu kB", &kib) == 1) return kib << 10;
  }
  throw std::runtime_error("cannot read the peak resident size");
}

void resetPeakResidentBytes(pid_t pid) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

shared::Duration cpuTime(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    throw std::runtime_error("cannot read the CPU time");
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

int run(const std::function<void()>& body) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    return 1;
  }
}

}  // namespace quillmesh::bench
