// Load drivers and process readings for the benchmarks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/net/http_client.h"
#include "shared/runtime.h"
#include "support/support.h"

namespace quillmesh::bench {

using namespace std::chrono_literals;
using shared::awaitable;

inline constexpr auto kWarmUp = 500ms;

struct LoadResult {
  double perSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  // Every call that ended, those of the warm-up included: what a process's CPU time over the whole
  // load is divided by.
  std::size_t calls = 0;
};

// Callers that each start a call when their last has ended, for a warm-up and then for `duration`.
// Any executor may run them; each caller's list is its own, the rest is atomic.
class ClosedLoop {
 public:
  ClosedLoop(int callers, shared::Duration duration);

  // Repeats `call`, which gives awaitable<bool>, false on failure, until the end or a failure.
  template <typename Call>
  awaitable<void> drive(int caller, Call call) {
    for (auto before = shared::steadyNow(); before < end_ && !failed_;) {
      const bool succeeded = co_await call();
      if (!succeeded) failed_ = true;
      ++calls_;
      const auto after = shared::steadyNow();
      if (before >= start_) latencies_[caller].push_back(after - before);
      before = after;
    }
  }

  // Throws when a call failed, since the figures would mean nothing.
  LoadResult result() const;

 private:
  const shared::SteadyTime start_;
  const shared::SteadyTime end_;
  const shared::Duration duration_;
  std::vector<std::vector<shared::Duration>> latencies_;
  std::atomic<std::size_t> calls_ = 0;
  std::atomic<bool> failed_ = false;
};

// One call by the caller with the given index; false when it failed.
using Operation = std::function<awaitable<bool>(int caller)>;

// Has `callers` coroutines on `runtime` repeat `operation` in a closed loop.
LoadResult runLoad(shared::Runtime& runtime, int callers, const Operation& operation,
                   shared::Duration duration = 3s);

// Posts a JSON-RPC request; whether a 200 with a result came back.
awaitable<bool> postRpc(const shared::net::HttpClient& client, std::string url, std::string body);

std::size_t residentBytes(pid_t pid);
// The largest resident size since the start, or since the last reset.
std::size_t peakResidentBytes(pid_t pid);
void resetPeakResidentBytes(pid_t pid);
// User and system time so far, of all of the process's threads.
shared::Duration cpuTime(pid_t pid);
// The same summed over a process group, for a server with worker processes.
shared::Duration groupCpuTime(pid_t group);
// User and system time apart, to the kernel's clock tick (10 ms as a rule).
struct CpuSplit {
  shared::Duration user{};
  shared::Duration system{};
};
CpuSplit cpuSplit(pid_t pid);

// CPU time per operation in microseconds.
inline double microsEach(shared::Duration used, double operations) {
  return static_cast<double>(used / 1.0us) / operations;
}

// The median of each round's figure.
double median(std::vector<double> values);

// Runs a benchmark's body as a program should: SIGPIPE ignored, as many descriptors as allowed, the
// main thread on the load's cores, and a failure printed instead of thrown. Returns the exit code.
int run(const std::function<void()>& body);

}  // namespace quillmesh::bench
