#pragma once

#include <chrono>

#include "shared/clock.h"

namespace quillmesh::tasks {

inline constexpr std::chrono::seconds openClawTaskMonitorInterval{1};
inline constexpr std::chrono::seconds openClawTaskProbeTimeout{2};
inline constexpr std::chrono::milliseconds openClawTaskProbeTimeoutMs{1000};
inline constexpr std::chrono::seconds openClawGatewayQueueStatusTick{20};
inline constexpr std::chrono::seconds openClawArtifactPrepareTimeout{30};
inline constexpr std::chrono::seconds openClawChatSendTimeout{120};
inline constexpr std::chrono::seconds openClawArtifactExportTimeout{30};
inline constexpr std::chrono::seconds openClawTaskCancelTimeout{5};
inline constexpr std::chrono::seconds gatewayForwardTimeout{120};
inline constexpr std::chrono::seconds kArtifactReadTimeout{60};
inline constexpr std::chrono::milliseconds kArtifactReadRetryPause{250};

// The fixed durations and the clocks of gateway tasks, gathered so that tests can shrink them.
struct Timings {
  shared::Duration monitorInterval = openClawTaskMonitorInterval;
  shared::Duration probeTimeout = openClawTaskProbeTimeout;
  shared::Duration probeWait = openClawTaskProbeTimeoutMs;  // how long agent.wait may hold on
  shared::Duration queueStatusTick = openClawGatewayQueueStatusTick;
  shared::Duration prepareTimeout = openClawArtifactPrepareTimeout;
  shared::Duration chatSendTimeout = openClawChatSendTimeout;
  shared::Duration exportTimeout = openClawArtifactExportTimeout;
  shared::Duration cancelTimeout = openClawTaskCancelTimeout;
  shared::Duration forwardTimeout = gatewayForwardTimeout;
  shared::Duration artifactReadTimeout = kArtifactReadTimeout;  // each attempt of a download's read
  shared::Duration artifactReadRetryPause = kArtifactReadRetryPause;  // times the failed attempt
  // Budgets, deadlines and the allowed silence are measured by `steadyNow`; the instants that
  // clients see, and the expiry of download links, come from `systemNow`.
  shared::SteadyClock steadyNow = shared::steadyNow;
  shared::SystemClock systemNow = shared::systemNow;
};

}  // namespace quillmesh::tasks
