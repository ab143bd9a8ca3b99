// The settings of gateway tasks, from the configuration file and the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/clock.h"
#include "shared/env.h"

namespace quillmesh::tasks {

inline constexpr std::int64_t defaultOpenClawGatewayMaxActive = 5;
inline constexpr std::int64_t defaultOpenClawGatewayMaxQueued = 20;
inline constexpr std::chrono::seconds defaultOpenClawGatewayQueueWait{600};
inline constexpr std::chrono::minutes openClawDefaultMaxAllowedSilentDuration{10};
inline constexpr std::string_view defaultOpenClawWritableWorkspaceRoot =
    "/home/ubuntu/.openclaw/workspace/task_artifacts";

struct AdmissionLimits {
  std::int64_t maxActive = defaultOpenClawGatewayMaxActive;  // 1 or more
  std::int64_t maxQueued = defaultOpenClawGatewayMaxQueued;  // 0 or more
  shared::Duration queueTimeout = defaultOpenClawGatewayQueueWait;  // above zero
};

struct Settings {
  AdmissionLimits admission;
  shared::Duration maxAllowedSilentDuration = openClawDefaultMaxAllowedSilentDuration;
  std::string writableWorkspaceRoot{defaultOpenClawWritableWorkspaceRoot};
};

// The values of the configuration file's "openclaw_gateway" section, as they stand in it: an
// absent limit differs from 0, and an absent duration is empty.
struct ConfiguredValues {
  std::optional<std::int64_t> maxActive;
  std::optional<std::int64_t> maxQueued;
  std::string_view queueTimeout;
  std::string_view maxAllowedSilentDuration;
};

// The admission limits come from the file where it sets them, else from the environment; the
// allowed silence from the environment, else from the file. An invalid value is logged and
// replaced by its default; this never fails.
Settings gatewayTaskSettings(const ConfiguredValues& configured, const shared::Env& env);

}  // namespace quillmesh::tasks
