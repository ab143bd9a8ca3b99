// The one shape of a turn's result, whatever produced it. Each function that takes a Turn also
// brings the turn's session up to date.
#pragma once

#include <string>

#include "session/turn.h"

namespace quillmesh::session {

// The answer to a turn that routing cannot place.
shared::Json formatUnavailable(const router::RoutingResult& routing);

// Whether `result` is the handle of a gateway task that is still running.
bool isRunningHandle(const Turn& turn, const shared::Json& result);

// Completes such a handle in place. When `text` is given, it receives the completed handle's JSON
// text, as writeJson writes it, unless the session already holds the handle with its task.
void normalizeRunningHandle(const Turn& turn, shared::Json& result, std::string* text = nullptr);

// What completing a running handle adds to it, for a runner that stores the handle with its task in
// the turn's session: normalizeRunningHandle() then leaves the session as it is.
void stampRunningHandle(const Turn& turn, shared::Json& result);

// Completes a finished result, an object, in place. Returns its output, which may be empty.
// `wasOpenClaw` is what openClawArtifactResponse() said of the result as it came: if it said no,
// only the artifacts that completing brings in can change that, and nothing else is asked again.
// When `text` is given, it receives the completed result's JSON text, as writeJson writes it.
std::string normalizeFinishedResult(const Turn& turn, shared::Json& result, bool wasOpenClaw,
                                    std::string* text = nullptr);

// The failed result that stands for the error of a gateway turn.
shared::Json normalizeGatewayFailureResult(const Turn& turn, const shared::RPCError& error);

// The params of the last `session.update` of a gateway turn.
shared::Json openClawGatewayCompletedResultUpdate(std::string_view sessionID,
                                                  std::string_view threadID,
                                                  std::string_view turnID,
                                                  const shared::Json& result);

// Whether the files of `result` belong to OpenClaw, and so are downloaded instead of sent inline.
bool openClawArtifactResponse(const shared::Json& result, const router::PlacedRouting& routing,
                              const shared::Json& params);

// The OpenClaw provider that the turn names, its case kept, for fetching its files; "openclaw"
// when it names none.
std::string openClawGatewayProviderForArtifacts(const shared::Json& result,
                                                const router::PlacedRouting& routing,
                                                const shared::Json& params);

}  // namespace quillmesh::session
