// Where a gateway task writes its files: the scope that the gateway prepares for it, what the agent
// is told of it, and what the client expects of those files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session/openclaw_task.h"
#include "shared/json.h"

namespace quillmesh::tasks {

using session::openClawArtifactContract;
using session::openClawPreparedArtifactScope;

// The params of quillmesh.session.prepare for the run.
shared::Json openClawSessionPrepareParams(const shared::Json& params, std::string_view sessionKey,
                                          std::string_view runID,
                                          const openClawArtifactContract& contract);

// The scope that a reply or a result names; null unless it names a scope and a directory.
std::shared_ptr<const openClawPreparedArtifactScope> openClawPreparedArtifactScopeFromPayload(
    const shared::Json& payload);

// The client application's thread key of the turn; "main" when it gives none.
std::string openClawAppThreadKey(const shared::Json& params);

// Fills the scope's keys that the object `result` leaves blank.
void applyOpenClawPreparedArtifactToResult(shared::Json& result,
                                           const openClawPreparedArtifactScope* prepared);

// Tells the agent of the scope, after any receipt that the chat params already carry.
void applyOpenClawPreparedArtifactToChatParams(shared::Json& chatParams,
                                               const openClawPreparedArtifactScope* prepared,
                                               std::string_view sessionKey, std::string_view runID,
                                               const openClawArtifactContract& contract);

openClawArtifactContract openClawArtifactContractForParams(const shared::Json& params,
                                                           const shared::Json& chatParams);

}  // namespace quillmesh::tasks
