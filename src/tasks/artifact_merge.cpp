/*
 * Combines the payloads that name a task's files into one result and builds the params of the
 * gateway calls that gather them. Merging changes the result in place, with scalar keys kept and
 * lists extended, and the count then runs over a payload of the same shape.
 */
#include "tasks/artifact_merge.h"

#include "session/artifacts.h"
#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::StringArg;

constexpr int kExportMaxFiles = 64;

// A part that is not an array counts as empty. Existing elements come first and repeats are kept,
// so merging the same source twice doubles its entries.
Json appendArtifactList(const Json& existing, const Json& incoming) {
  Json list = Json::array();
  for (const Json* part : {&existing, &incoming}) {
    if (!part->is_array()) continue;
    for (const Json& element : *part) list.push_back(element);
  }
  return list;
}

}  // namespace

void mergeOpenClawArtifactPayload(Json& result, const Json& source) {
  if (!result.is_object() || !shared::hasMembers(source)) return;
  for (const char* key :
       {"remoteWorkingDirectory", "remoteWorkspaceRefKind", "artifactScope", "scopeKind"}) {
    // A value already in the result wins over the source's.
    if (!StringArg(result, key).empty()) continue;
    if (std::string value = StringArg(source, key); !value.empty()) result[key] = std::move(value);
  }
  for (const char* key : {"artifacts", "files", "attachments", "artifactWarnings"}) {
    Json merged = appendArtifactList(shared::member(result, key), shared::member(source, key));
    // An empty list is not stored, so the merge adds no empty arrays to the result.
    if (!merged.empty()) result[key] = std::move(merged);
  }
  const Json& warnings = shared::member(source, "warnings");
  if (warnings.is_array() && !warnings.empty()) {
    // The loop above has already added the source's own artifactWarnings, so these follow them.
    // One warning in the result, two artifactWarnings and three warnings in the source make six.
    result["artifactWarnings"] =
        appendArtifactList(shared::member(result, "artifactWarnings"), warnings);
  }
}

std::size_t openClawArtifactPayloadCount(const Json& payload) {
  if (!payload.is_object()) return 0;
  return session::extractArtifactPayloads(payload, StringArg(payload, "remoteWorkingDirectory"))
      .size();
}

Json openClawArtifactCallParams(ArtifactCall call, std::string_view sessionKey,
                                std::string_view runID, std::int64_t sinceUnixMs,
                                const session::openClawPreparedArtifactScope* prepared,
                                const session::openClawArtifactContract& contract) {
  Json params = {{"openclawSessionKey", sessionKey},
                 {"runId", runID},
                 {"sinceUnixMs", sinceUnixMs},
                 {"maxFiles", kExportMaxFiles}};
  // An export asks for no file content. The other call leaves both keys out.
  if (call == ArtifactCall::Export) {
    params["maxInlineBytes"] = 0;
    params["includeContent"] = false;
  }
  if (prepared != nullptr) {
    // A blank scope is treated like a missing one, and the key is left out.
    if (std::string scope = shared::trim(prepared->ArtifactScope); !scope.empty()) {
      params["artifactScope"] = std::move(scope);
    }
  }
  if (!contract.ExpectedArtifactDirs.empty()) {
    params["expectedArtifactDirs"] = contract.ExpectedArtifactDirs;
  }
  return params;
}

}  // namespace quillmesh::tasks
