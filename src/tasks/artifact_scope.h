// Where a gateway task writes its files: the scope that the gateway prepares for it, what the agent
// is told of it, and what the client expects of those files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The text that tells the agent where to write; empty without a scope.
std::string openClawArtifactSystemProvenanceReceipt(const openClawPreparedArtifactScope* prepared,
                                                    std::string_view sessionKey,
                                                    std::string_view runID,
                                                    const openClawArtifactContract& contract);

openClawArtifactContract openClawArtifactContractForParams(const shared::Json& params,
                                                           const shared::Json& chatParams);

// The elements as trimmed texts, without blanks and repeats, in their order.
std::vector<std::string> normalizeOpenClawDirList(const shared::Json& values);

// A value as one single-quoted shell word.
std::string shellSingleQuote(std::string_view value);

}  // namespace quillmesh::tasks
