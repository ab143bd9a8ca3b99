/*
 * Drives closed-loop load on a runtime and reads the memory and CPU use of processes from /proc
 * and their CPU clocks. runLoad shares one ClosedLoop among its caller coroutines, blocks until
 * the last has ended, and only then reduces their latencies to a rate and percentiles. run wraps a
 * whole benchmark: it sets limits, priority and cores before the body starts threads or children,
 * so that they inherit them.
 */
#include "support/load.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <latch>
#include <sstream>

#include "support/cores.h"

namespace quillmesh::bench {
namespace {

// What 10,000 streams that each hold two connections need, with room for the rest.
constexpr rlim_t kDescriptors = 65536;
// Ahead of other work on the machine (builds, say), where that is allowed; every thread and child
// started later inherits it.
constexpr int kPriority = -10;

// The latch is counted down however the body ends, so a caller that throws still releases runLoad.
// The coroutine's copy of loop goes only after that, when runLoad may have returned, hence the
// shared ownership; operation is borrowed and must not be touched after the count.
awaitable<void> driveOn(std::shared_ptr<ClosedLoop> loop, const Operation& operation, int caller,
                        std::latch& finished) {
  const shared::Defer report([&] { finished.count_down(); });
  co_await loop->drive(caller, [&] { return operation(caller); });
}

}  // namespace

ClosedLoop::ClosedLoop(int callers, shared::Duration duration)
    : start_(shared::deadlineAfter(kWarmUp)),
      end_(start_ + duration),
      duration_(duration),
      latencies_(callers) {}

// Call it only once the callers have ended, as the latency lists are read without a lock.
LoadResult ClosedLoop::result() const {
  std::vector<shared::Duration> all;
  for (const auto& own : latencies_) all.insert(all.end(), own.begin(), own.end());
  // An empty list means that no call began after the warm-up; stopping here also keeps percentile
  // from indexing nothing.
  if (failed_ || all.empty()) throw std::runtime_error("a call failed under load");
  std::ranges::sort(all);
  // The index rounds down: of 200 sorted latencies, p50 is the one at 100 and p99 the one at 198.
  const auto percentile = [&](std::size_t p) {
    return static_cast<double>(all[all.size() * p / 100] / 1.0ms);
  };
  return {static_cast<double>(all.size() / (duration_ / 1.0s)), percentile(50), percentile(99),
          calls_};
}

LoadResult runLoad(shared::Runtime& runtime, int callers, const Operation& operation,
                   shared::Duration duration) {
  const auto loop = std::make_shared<ClosedLoop>(callers, duration);
  std::latch finished(callers);
  for (int caller = 0; caller < callers; ++caller) {
    runtime.spawn("load", driveOn(loop, operation, caller, finished));
  }
  finished.wait();
  return loop->result();
}

awaitable<bool> postRpc(const shared::net::HttpClient& client, std::string url, std::string body) {
  shared::net::ClientRequest request{.url = std::move(url), .body = std::move(body)};
  request.headers.set("Content-Type", "application/json");
  const auto response = co_await client.send(std::move(request));
  // A plain text search, without a parse: the key must be followed directly by its colon to count.
  co_return response && response->status == 200 && response->body.contains("\"result\":");
}

std::size_t residentBytes(pid_t pid) {
  std::size_t totalPages = 0;
  std::size_t residentPages = 0;
  // statm begins with the total and the resident size in pages: 2560 resident pages of 4096 bytes
  // give 10 MiB.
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

CpuSplit cpuSplit(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which may hold spaces, in parentheses: the state is the
  // first of them, and user and system time in ticks the twelfth and thirteenth.
  const std::size_t nameEnd = stat.rfind(')');
  // Searching from the end finds the parenthesis that closes the name even if the name holds
  // others. A file that cannot be read gives an empty string and ends here.
  if (nameEnd == std::string::npos) throw std::runtime_error("cannot read the CPU time");
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 0; field < 11; ++field) fields >> skipped;
  long long user = 0;
  long long system = 0;
  if (!(fields >> user >> system)) throw std::runtime_error("cannot read the CPU time");
  // At 100 ticks a second a tick is 10 ms, so 250 ticks of user time become 2.5 s.
  const auto tick = std::chrono::duration_cast<shared::Duration>(1s) / ::sysconf(_SC_CLK_TCK);
  return {user * tick, system * tick};
}

// Sums the group's processes that /proc lists at this moment. Names that are not numbers become 0
// in atoi and are skipped; if /proc cannot be opened, the total is zero.
shared::Duration groupCpuTime(pid_t group) {
  shared::Duration total{};
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid > 0 && ::getpgid(pid) == group) {
      try {
        total += cpuTime(pid);
      } catch (const std::runtime_error&) {
        // It ended meanwhile.
      }
    }
  }
  return total;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  // An even count takes the upper of the two middle values: 3 for 1, 2, 3, 4.
  return values[values.size() / 2];
}

int run(const std::function<void()>& body) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raising the hard limit takes privilege; without it the soft limit goes as far as it may.
  const rlimit raised{std::max(limit.rlim_cur, kDescriptors), std::max(limit.rlim_max, kDescriptors)};
  // With a soft limit of 1024 and a hard one of 4096, both are asked up to 65536; if that is
  // refused, the soft limit becomes 4096.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::setpriority(PRIO_PROCESS, 0, kPriority);
  try {
    // Done before the body, so that threads it starts inherit the load's cores, and inside the
    // try, so that a failed pin also gives exit code 1.
    pinTo(Role::Load);
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    fmt::print("cores: {}; nice {}; load average {:.1f} before the start\n", describeCores(),
               ::getpriority(PRIO_PROCESS, 0), load);
    body();
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    return 1;
  }
}

}  // namespace quillmesh::bench
