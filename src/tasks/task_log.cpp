#include "tasks/task_log.h"

#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::tasks {

using shared::quote;

void logOpenClawGatewayTiming(std::string_view gatewayProvider, std::string_view method,
                              std::string_view sessionID, std::string_view runID,
                              shared::Duration duration, bool ok) {
  shared::logf(
      "level=info component=openclaw_gateway event=request_timing provider={} method={} "
      "sessionId={} runId={} durationMs={} ok={}",
      quote(gatewayProvider), quote(method), quote(sessionID), quote(runID),
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(), ok);
}

void logOpenClawArtifactSync(std::string_view gatewayProvider, std::string_view sessionKey,
                             std::string_view runID, std::string_view stage, bool prepared,
                             bool exported, bool empty) {
  shared::logf(
      "level=info component=openclaw_gateway event=artifact_sync provider={} sessionId={} "
      "runId={} stage={} prepared={} exported={} empty={}",
      quote(gatewayProvider), quote(sessionKey), quote(runID), quote(stage), prepared, exported,
      empty);
}

}  // namespace quillmesh::tasks
