#pragma once

#include <chrono>

#include "desktop/timings.h"
#include "gateway/timings.h"
#include "session/jobs/limits.h"
#include "session/memory/timings.h"
#include "session/router/timings.h"
#include "shared/clock.h"
#include "tasks/timings.h"

namespace quillmesh::front {

inline constexpr std::chrono::seconds httpSSEKeepaliveInterval{20};
inline constexpr std::chrono::seconds bootstrapProviderProbeTimeout{2};
// For the whole of a request's head and body, and for each WebSocket message once it has begun.
inline constexpr std::chrono::seconds kRequestReadTimeout{30};
// A WebSocket silent this long while the bridge waits for a message is pinged, and closed when it
// stays silent as long again.
inline constexpr std::chrono::seconds kWebSocketPingAfter{30};

// The server's fixed durations, gathered so that tests can shrink them.
struct Timings {
  shared::Duration keepalive = httpSSEKeepaliveInterval;
  shared::Duration providerProbe = bootstrapProviderProbeTimeout;
  shared::Duration requestRead = kRequestReadTimeout;
  shared::Duration webSocketPing = kWebSocketPingAfter;
  quillmesh::gateway::Timings gateway;
  session::router::Timings routing;
  session::memory::Timings memory;
  session::jobs::JobLimits jobs;
  desktop::Timings desktop;
  tasks::Timings tasks;
};

}  // namespace quillmesh::front
