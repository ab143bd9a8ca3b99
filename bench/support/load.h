// Load drivers and process readings for the benchmarks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "shared/net/http_client.h"
#include "shared/runtime.h"
#include "support/support.h"

namespace quillmesh::bench {

using namespace std::chrono_literals;
using shared::awaitable;

struct LoadResult {
  double perSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
};

// One call by the caller with the given index; false when it failed.
using Operation = std::function<awaitable<bool>(int caller)>;

// Has `callers` coroutines repeat `operation`, each starting a call when its last has ended, for a
// warm-up and then for `duration`. Throws when a call fails, since the figures would mean nothing.
LoadResult runLoad(shared::Runtime& runtime, int callers, const Operation& operation,
                   shared::Duration duration = 3s);

// Posts a JSON-RPC request; whether a 200 with a result came back.
awaitable<bool> postRpc(const shared::HttpClient& client, std::string url, std::string body);

std::size_t residentBytes(pid_t pid);
// The largest resident size since the start, or since the last reset.
std::size_t peakResidentBytes(pid_t pid);
void resetPeakResidentBytes(pid_t pid);
// User and system time so far.
shared::Duration cpuTime(pid_t pid);

// Runs a benchmark's body as a program should: SIGPIPE ignored, as many descriptors as allowed, and
// a failure printed instead of thrown. Returns the exit code.
int run(const std::function<void()>& body);

}  // namespace quillmesh::bench
