#include "tasks/artifact_scope.h"

#include "shared/args.h"
#include "shared/text.h"
#include "tasks/turn_text.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::member;
using shared::StringArg;

const Json& metadataOf(const Json& params) { return shared::AsMap(member(params, "metadata")); }

const Json& artifactContractOf(const Json& params) {
  return shared::AsMap(member(metadataOf(params), "quillmeshTaskArtifactContract"));
}

// The elements as trimmed texts, without blanks and repeats, in their order.
std::vector<std::string> normalizeOpenClawDirList(const Json& values) {
  std::vector<std::string> texts;
  for (const Json& value : values) {
    std::string text = value.is_null() ? "" : shared::trim(shared::renderText(value));
    if (!text.empty() && std::ranges::find(texts, text) == texts.end()) {
      texts.push_back(std::move(text));
    }
  }
  return texts;
}

// A value as one single-quoted shell word.
std::string shellSingleQuote(std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '\'';
  for (std::size_t quote = value.find('\''); quote != std::string_view::npos;
       quote = value.find('\'')) {
    quoted.append(value.substr(0, quote)).append("'\"'\"'");
    value.remove_prefix(quote + 1);
  }
  quoted.append(value) += '\'';
  return quoted;
}

// The text that tells the agent where to write; empty without a scope.
std::string openClawArtifactSystemProvenanceReceipt(const openClawPreparedArtifactScope* prepared,
                                                    std::string_view sessionKey,
                                                    std::string_view runID,
                                                    const openClawArtifactContract& contract) {
  if (prepared == nullptr) return "";
  const std::string directory = shared::trim(prepared->ArtifactDirectory);
  const std::string scope = shared::trim(prepared->ArtifactScope);
  if (directory.empty() || scope.empty()) return "";

  std::vector<std::string> lines = {
      "QuillMesh task artifact context:",
      "- Treat artifactDirectory as the working directory for all files generated in this turn.",
      "- Write final artifacts directly under artifactDirectory using relative paths such as "
      "assets/images/... or prompts/....",
      "- Do not create a nested task_artifacts/<session> directory inside artifactDirectory.",
      "- Environment contract for shell commands:",
      "  export QUILLMESH_TASK_ARTIFACT_DIR=" + shellSingleQuote(directory),
      "  export QUILLMESH_ARTIFACT_DIRECTORY=" + shellSingleQuote(directory),
      "  export QUILLMESH_ARTIFACT_SCOPE=" + shellSingleQuote(scope),
      "  export QUILLMESH_SESSION_KEY=" + shellSingleQuote(shared::trimView(sessionKey)),
      "  export QUILLMESH_RUN_ID=" + shellSingleQuote(shared::trimView(runID)),
      "  cd " + shellSingleQuote(directory),
      "artifactDirectory: " + directory,
      "artifactScope: " + scope};
  if (const std::string relative = shared::trim(prepared->RelativeArtifactDirectory);
      !relative.empty()) {
    lines.push_back("relativeArtifactDirectory: " + relative);
  }
  if (const std::string remote = shared::trim(prepared->RemoteWorkingDirectory); !remote.empty()) {
    lines.push_back("remoteWorkingDirectory: " + remote);
  }
  if (contract.ComplexLongChain) {
    lines.insert(lines.end(),
                 {"", "Complex QuillMesh artifact contract:",
                  "- Persist the stage plan, intermediate outputs, generated assets, final "
                  "manifest, and final deliverables inside artifactDirectory.",
                  "- Use clear relative paths that match the task structure instead of global "
                  "cache or temporary directories.",
                  "- Do not report completion until requested final deliverables are present in "
                  "artifactDirectory."});
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

Json openClawSessionPrepareParams(const Json& params, std::string_view sessionKey,
                                  std::string_view runID,
                                  const openClawArtifactContract& contract) {
  const std::string run = shared::trim(runID);
  Json prepare = {{"schemaVersion", 1},
                  {"appThreadKey", openClawAppThreadKey(params)},
                  {"openclawSessionKey", shared::trim(sessionKey)},
                  {"runId", run},
                  {"requestId", run},
                  {"externalTaskId", run}};
  if (!contract.ExpectedArtifactDirs.empty()) {
    prepare["expectedArtifactDirs"] = contract.ExpectedArtifactDirs;
  }
  for (const char* key : {"sessionId", "threadId"}) {
    if (std::string value = StringArg(params, key); !value.empty()) prepare[key] = std::move(value);
  }
  return prepare;
}

std::shared_ptr<const openClawPreparedArtifactScope> openClawPreparedArtifactScopeFromPayload(
    const Json& payload) {
  openClawPreparedArtifactScope scope{
      .RemoteWorkingDirectory = StringArg(payload, "remoteWorkingDirectory"),
      .RemoteWorkspaceRefKind = StringArg(payload, "remoteWorkspaceRefKind"),
      .ArtifactScope = StringArg(payload, "artifactScope"),
      .ArtifactDirectory = StringArg(payload, "artifactDirectory"),
      .RelativeArtifactDirectory = StringArg(payload, "relativeArtifactDirectory"),
      .ScopeKind = StringArg(payload, "scopeKind", "task")};
  if (scope.ArtifactScope.empty() || scope.ArtifactDirectory.empty()) return nullptr;
  return std::make_shared<const openClawPreparedArtifactScope>(std::move(scope));
}

std::string openClawAppThreadKey(const Json& params) {
  std::string key = StringArg(params, "appThreadKey");
  if (key.empty()) key = StringArg(metadataOf(params), "appThreadKey");
  if (key.empty()) key = StringArg(artifactContractOf(params), "appThreadKey");
  if (key.empty()) key = shared::firstNonEmptyString(params, {"threadId", "sessionId"});
  return key.empty() ? "main" : key;
}

void applyOpenClawPreparedArtifactToResult(Json& result,
                                           const openClawPreparedArtifactScope* prepared) {
  if (prepared == nullptr || !result.is_object()) return;
  const auto fill = [&](const char* key, const std::string& value, bool onlyWhenGiven) {
    if (!StringArg(result, key).empty() || (onlyWhenGiven && value.empty())) return;
    result[key] = value;
  };
  fill("remoteWorkingDirectory", prepared->RemoteWorkingDirectory, true);
  fill("remoteWorkspaceRefKind", prepared->RemoteWorkspaceRefKind, true);
  fill("artifactScope", prepared->ArtifactScope, false);
  fill("artifactDirectory", prepared->ArtifactDirectory, false);
  fill("relativeArtifactDirectory", prepared->RelativeArtifactDirectory, true);
  fill("scopeKind", prepared->ScopeKind, false);
}

void applyOpenClawPreparedArtifactToChatParams(Json& chatParams,
                                               const openClawPreparedArtifactScope* prepared,
                                               std::string_view sessionKey, std::string_view runID,
                                               const openClawArtifactContract& contract) {
  if (!chatParams.is_object() || prepared == nullptr ||
      shared::trimView(prepared->ArtifactDirectory).empty()) {
    return;
  }
  const std::string receipt =
      openClawArtifactSystemProvenanceReceipt(prepared, sessionKey, runID, contract);
  if (receipt.empty()) return;
  const std::string earlier = StringArg(chatParams, "systemProvenanceReceipt");
  chatParams["systemProvenanceReceipt"] = earlier.empty() ? receipt : earlier + "\n\n" + receipt;
}

openClawArtifactContract openClawArtifactContractForParams(const Json& params,
                                                           const Json& chatParams) {
  openClawArtifactContract contract{.TaskLoadClass = StringArg(metadataOf(params), "taskLoadClass"),
                                    .SourceMessage = StringArg(chatParams, "message")};
  if (contract.SourceMessage.empty()) contract.SourceMessage = openClawCurrentTurnMessage(params);
  contract.ExpectedArtifactDirs =
      normalizeOpenClawDirList(shared::ListArg(artifactContractOf(params), "expectedArtifactDirs"));
  contract.ComplexLongChain = contract.TaskLoadClass == "complex_long_chain_task" ||
                              isOpenClawLongArtifactTask(shared::toLower(contract.SourceMessage));
  return contract;
}

}  // namespace quillmesh::tasks
