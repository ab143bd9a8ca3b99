// The log lines of gateway task work.
#pragma once

#include <string_view>

#include "shared/clock.h"

namespace quillmesh::tasks {

// "request_timing": how long one gateway request of a task took and whether it succeeded.
void logOpenClawGatewayTiming(std::string_view gatewayProvider, std::string_view method,
                              std::string_view sessionID, std::string_view runID,
                              shared::Duration duration, bool ok);

// "artifact_sync": a preparation or an export of a task's files.
void logOpenClawArtifactSync(std::string_view gatewayProvider, std::string_view sessionKey,
                             std::string_view runID, std::string_view stage, bool prepared,
                             bool exported, bool empty);

}  // namespace quillmesh::tasks
