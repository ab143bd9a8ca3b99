// Gathering the files of a gateway task: merging the payloads that name them, and the params of the
// gateway's export calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/openclaw_task.h"
#include "shared/json.h"

namespace quillmesh::tasks {

// Fills the scope keys that `result` leaves blank and appends the source's artifact and warning
// lists to those of `result`; `source` is only read.
void mergeOpenClawArtifactPayload(shared::Json& result, const shared::Json& source);

// How many safe artifact entries a payload names.
std::size_t openClawArtifactPayloadCount(const shared::Json& payload);

enum class ArtifactCall { Export, CollectAndSnapshot };

// The params of quillmesh.artifacts.export or .collect-and-snapshot.
shared::Json openClawArtifactCallParams(ArtifactCall call, std::string_view sessionKey,
                                        std::string_view runID, std::int64_t sinceUnixMs,
                                        const session::openClawPreparedArtifactScope* prepared,
                                        const session::openClawArtifactContract& contract);

}  // namespace quillmesh::tasks
