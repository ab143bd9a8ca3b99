/*
 * Carries a task's artifact scope from the prepare call to the places that need it. The params for
 * the prepare call come from the client's params, the scope is read back from a payload, and it is
 * then written into results and into the text that the agent receives. The contract, derived from
 * the client's params and the chat message, adds the expected directories and decides whether the
 * agent gets the longer instructions. The functions keep no state between calls.
 */
#include "tasks/artifact_scope.h"

#include "shared/args.h"
#include "shared/text.h"
#include "tasks/turn_text.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::member;
using shared::StringArg;

// The result may refer into params, so it must not be used after params is gone.
const Json& metadataOf(const Json& params) { return shared::AsMap(member(params, "metadata")); }

// The contract sits two levels down, inside the metadata.
const Json& artifactContractOf(const Json& params) {
  return shared::AsMap(member(metadataOf(params), "quillmeshTaskArtifactContract"));
}

// The elements as trimmed texts, without blanks and repeats, in their order.
std::vector<std::string> normalizeOpenClawDirList(const Json& values) {
  std::vector<std::string> texts;
  for (const Json& value : values) {
    // A null element is treated as blank instead of being rendered as text.
    std::string text = value.is_null() ? "" : shared::trim(shared::renderText(value));
    // Comparing after the trim makes " out " and "out" one entry, and the first occurrence keeps
    // its place. The search is linear, which suits short lists.
    if (!text.empty() && std::ranges::find(texts, text) == texts.end()) {
      texts.push_back(std::move(text));
    }
  }
  return texts;
}

// Appends `value` as one single-quoted shell word.
void appendShellSingleQuoted(std::string& out, std::string_view value) {
  out += '\'';
  for (std::size_t quote = value.find('\''); quote != std::string_view::npos;
       quote = value.find('\'')) {
    // A single-quoted shell word cannot contain a single quote, so the word is closed, the quote
    // is added inside double quotes and the word is opened again: it's becomes 'it'"'"'s'. Other
    // characters, such as dollar signs and spaces, stay literal between single quotes.
    out.append(value.substr(0, quote)).append("'\"'\"'");
    // Skipping past the quote just handled is what lets the loop end.
    value.remove_prefix(quote + 1);
  }
  out.append(value) += '\'';
}

// The text that tells the agent where to write; empty without a scope. Written into one string:
// it goes with every turn, and lines joined afterwards cost six times as much.
std::string openClawArtifactSystemProvenanceReceipt(const openClawPreparedArtifactScope* prepared,
                                                    std::string_view sessionKey,
                                                    std::string_view runID,
                                                    const openClawArtifactContract& contract) {
  if (prepared == nullptr) return "";
  const std::string directory = shared::trim(prepared->ArtifactDirectory);
  const std::string scope = shared::trim(prepared->ArtifactScope);
  // Both values are needed, so a scope with only one of them produces no text at all.
  if (directory.empty() || scope.empty()) return "";

  std::string receipt =
      "QuillMesh task artifact context:\n"
      "- Treat artifactDirectory as the working directory for all files generated in this turn.\n"
      "- Write final artifacts directly under artifactDirectory using relative paths such as "
      "assets/images/... or prompts/....\n"
      "- Do not create a nested task_artifacts/<session> directory inside artifactDirectory.\n"
      "- Environment contract for shell commands:";
  // Only the value is quoted. The name goes in as it is, so it has to be a valid shell variable
  // name; the calls below pass literals.
  const auto exported = [&](std::string_view name, std::string_view value) {
    receipt.append("\n  export ").append(name) += '=';
    appendShellSingleQuoted(receipt, value);
  };
  // The two directory variables carry the same path.
  exported("QUILLMESH_TASK_ARTIFACT_DIR", directory);
  exported("QUILLMESH_ARTIFACT_DIRECTORY", directory);
  exported("QUILLMESH_ARTIFACT_SCOPE", scope);
  exported("QUILLMESH_SESSION_KEY", shared::trimView(sessionKey));
  exported("QUILLMESH_RUN_ID", shared::trimView(runID));
  receipt += "\n  cd ";
  appendShellSingleQuoted(receipt, directory);
  // These lines are plain text for the agent to read, so unlike the shell commands above they are
  // not quoted.
  receipt.append("\nartifactDirectory: ").append(directory);
  receipt.append("\nartifactScope: ").append(scope);
  if (const std::string relative = shared::trim(prepared->RelativeArtifactDirectory);
      !relative.empty()) {
    receipt.append("\nrelativeArtifactDirectory: ").append(relative);
  }
  if (const std::string remote = shared::trim(prepared->RemoteWorkingDirectory); !remote.empty()) {
    receipt.append("\nremoteWorkingDirectory: ").append(remote);
  }
  // The longer rules go only with tasks that the contract marks as complex.
  if (contract.ComplexLongChain) {
    receipt +=
        "\n\nComplex QuillMesh artifact contract:\n"
        "- Persist the stage plan, intermediate outputs, generated assets, final manifest, and "
        "final deliverables inside artifactDirectory.\n"
        "- Use clear relative paths that match the task structure instead of global cache or "
        "temporary directories.\n"
        "- Do not report completion until requested final deliverables are present in "
        "artifactDirectory.";
  }
  return receipt;
}

}  // namespace

Json openClawSessionPrepareParams(const Json& params, std::string_view sessionKey,
                                  std::string_view runID,
                                  const openClawArtifactContract& contract) {
  // One trimmed run identifier fills the run, request and external task keys below, so the three
  // always agree.
  const std::string run = shared::trim(runID);
  // Member by member: a braced list copies each of its values once more.
  Json prepare = Json::object();
  prepare["schemaVersion"] = 1;
  prepare["appThreadKey"] = openClawAppThreadKey(params);
  prepare["openclawSessionKey"] = shared::trim(sessionKey);
  prepare["runId"] = run;
  prepare["requestId"] = run;
  prepare["externalTaskId"] = run;
  if (!contract.ExpectedArtifactDirs.empty()) {
    prepare["expectedArtifactDirs"] = contract.ExpectedArtifactDirs;
  }
  // These keys are copied only when the client gave them, so no blank identifiers are sent.
  for (const char* key : {"sessionId", "threadId"}) {
    if (std::string value = StringArg(params, key); !value.empty()) prepare[key] = std::move(value);
  }
  return prepare;
}

std::shared_ptr<const openClawPreparedArtifactScope> openClawPreparedArtifactScopeFromPayload(
    const Json& payload) {
  // The kind of scope falls back to "task" when the payload has none.
  openClawPreparedArtifactScope scope{
      .RemoteWorkingDirectory = StringArg(payload, "remoteWorkingDirectory"),
      .RemoteWorkspaceRefKind = StringArg(payload, "remoteWorkspaceRefKind"),
      .ArtifactScope = StringArg(payload, "artifactScope"),
      .ArtifactDirectory = StringArg(payload, "artifactDirectory"),
      .RelativeArtifactDirectory = StringArg(payload, "relativeArtifactDirectory"),
      .ScopeKind = StringArg(payload, "scopeKind", "task")};
  // These are the two values that the agent's text cannot do without. Callers have to expect null,
  // which the apply functions here accept and treat as nothing to do.
  if (scope.ArtifactScope.empty() || scope.ArtifactDirectory.empty()) return nullptr;
  return std::make_shared<const openClawPreparedArtifactScope>(std::move(scope));
}

// The first value that is not blank wins: the params themselves, then the metadata, then the
// contract inside it, then the thread and session identifiers. With only a threadId of "t1" the
// key is "t1".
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
    // A value already in the result is kept: "a" stays "a" even if the prepared scope says "b".
    // With onlyWhenGiven unset, the key is written even when the prepared value is empty, so the
    // result has it in any case.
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
  // The directory is tested first, which avoids building the text for a scope that cannot be used.
  if (!chatParams.is_object() || prepared == nullptr ||
      shared::trimView(prepared->ArtifactDirectory).empty()) {
    return;
  }
  std::string receipt =
      openClawArtifactSystemProvenanceReceipt(prepared, sessionKey, runID, contract);
  // The text is also empty when the scope is blank, which the test above does not cover.
  if (receipt.empty()) return;
  std::string earlier = StringArg(chatParams, "systemProvenanceReceipt");
  // The earlier receipt stays in front, with a blank line between the two. A second call on the
  // same chat params would add the text again, so this belongs once in each turn.
  if (!earlier.empty()) receipt = std::move(earlier.append("\n\n").append(receipt));
  chatParams["systemProvenanceReceipt"] = std::move(receipt);
}

openClawArtifactContract openClawArtifactContractForParams(const Json& params,
                                                           const Json& chatParams) {
  openClawArtifactContract contract{.TaskLoadClass = StringArg(metadataOf(params), "taskLoadClass"),
                                    .SourceMessage = StringArg(chatParams, "message")};
  // The message of the chat params has priority, and the turn's message from the client's params
  // is used only when that one is blank.
  if (contract.SourceMessage.empty()) contract.SourceMessage = openClawCurrentTurnMessage(params);
  contract.ExpectedArtifactDirs =
      normalizeOpenClawDirList(shared::ListArg(artifactContractOf(params), "expectedArtifactDirs"));
  // Either sign is enough: the class that the client declared, or the wording of the message. The
  // wording is tested in lower case, while the class has to match exactly.
  contract.ComplexLongChain = contract.TaskLoadClass == "complex_long_chain_task" ||
                              isOpenClawLongArtifactTask(shared::toLower(contract.SourceMessage));
  return contract;
}

}  // namespace quillmesh::tasks
