#include "tasks/task_views.h"

#include <array>

#include "shared/args.h"
#include "shared/keywords.h"
#include "shared/text.h"
#include "tasks/artifact_scope.h"
#include "tasks/turn_text.h"

namespace quillmesh::tasks {
namespace {

using session::OpenClawTaskRecord;
using shared::Json;
using shared::StringArg;

constexpr std::array<std::string_view, 13> kComplexChainWords = {
    "复杂链路",   "多章节",  "每章",    "拆章节",     "汇总排版", "gpt images", "images2",
    "image generation", "视频", "渲染", "hyperframes", "remotion", "ffmpeg"};
constexpr std::array<std::string_view, 14> kLongTaskWords = {
    "生成文件", "同步生成文件", "产物", "附件", "pdf", "docx", "ppt",
    "pptx",     "markdown",     ".md",  "png",  "jpg", "jpeg", "mp4"};

// The zero instant, for an instant that was never set.
constexpr char kZeroInstant[] = "0001-01-01T00:00:00Z";
constexpr std::int64_t kZeroInstantMs = -62135596800000;

RuntimePolicy complexChain() { return {"complex_chain_task", openClawComplexTaskMinutes}; }
RuntimePolicy longTask() { return {"long_task", openClawLongTaskMinutes}; }
RuntimePolicy shortTask() { return {"short_task", openClawShortTaskMinutes}; }

std::string formatTime(shared::SystemTime time) {
  return time == shared::SystemTime() ? kZeroInstant : shared::formatRFC3339Nano(time);
}

// An instant as clients see it; unset is the zero instant 0001-01-01T00:00:00Z.
std::string formatInstant(const std::optional<shared::SystemTime>& instant) {
  return instant ? shared::formatRFC3339Nano(*instant) : kZeroInstant;
}

Json openClawTaskMapLocked(const session::QueuedTask& task) {
  const session::QueuedGatewayTask& gateway = task.gateway();
  Json map = {{"sessionId", task.SessionID},
              {"threadId", task.ThreadID},
              {"turnId", task.TurnID},
              {"runId", gateway.RunID},
              {"appThreadKey", task.ThreadID},
              {"openclawSessionKey", gateway.SessionKey},
              {"provider", task.Provider},
              {"target", task.Target},
              {"gatewayProviderId", gateway.GatewayProviderID},
              {"state", session::toString(task.State)},
              {"kind", session::toString(task.Kind)},
              {"taskLoadClass", gateway.TaskLoadClass},
              {"artifactScope", gateway.ArtifactScope},
              {"artifactDirectory", gateway.ArtifactDirectory},
              {"runtimeBudgetMinutes", gateway.RuntimeBudgetMinutes},
              {"updatedAt", formatTime(task.UpdatedAt)}};
  if (gateway.StartedAt) map["startedAt"] = formatInstant(gateway.StartedAt);
  if (gateway.DeadlineAt) map["deadlineAt"] = formatInstant(gateway.DeadlineAt);
  if (gateway.LastProbeAt) map["lastProbeAt"] = formatInstant(gateway.LastProbeAt);
  if (!gateway.ProgressStage.empty() || !gateway.ProgressMessage.empty()) {
    map["progress"] = {{"stage", gateway.ProgressStage},
                       {"message", gateway.ProgressMessage},
                       {"terminal", gateway.ProgressTerminal}};
  }
  return map;
}

Json artifactBlock(const session::ArtifactRecord& record) {
  return {{"items", record.Artifacts.empty() ? Json() : record.Artifacts},
          {"remoteWorkingDirectory", record.RemoteWorkingDirectory},
          {"remoteWorkspaceRefKind", record.RemoteWorkspaceRefKind},
          {"resultSummary", record.ResultSummary},
          {"updatedAt", formatTime(record.UpdatedAt)}};
}

// {stage, message, elapsedMs, budgetMs, lastProbeAtMs, terminal} as of `now`.
Json openClawTaskProgress(const OpenClawTaskRecord& record, shared::SteadyTime now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(now - record.startedSteady, shared::Duration::zero()));
  const std::string stage = shared::trim(record.ProgressStage);
  const std::string message = shared::trim(record.ProgressMessage);
  Json progress = Json::object();
  progress["stage"] = stage.empty() ? "running" : stage;
  progress["message"] = message.empty() ? "OpenClaw task is running" : message;
  progress["elapsedMs"] = elapsed.count();
  progress["budgetMs"] = record.RuntimeBudgetMinutes * 60'000;
  progress["lastProbeAtMs"] =
      record.LastProbeAt ? shared::unixMillis(*record.LastProbeAt) : kZeroInstantMs;
  progress["terminal"] = record.ProgressTerminal;
  return progress;
}

}  // namespace

RuntimePolicy openClawTaskRuntimePolicy(const Json& params, const Json& chatParams,
                                        const session::openClawArtifactContract& contract) {
  std::string message = StringArg(chatParams, "message");
  if (message.empty()) message = openClawCurrentTurnMessage(params);
  message = shared::toLower(message);

  const std::string metadataClass =
      StringArg(shared::AsMap(shared::member(params, "metadata")), "taskLoadClass");
  std::string declared = shared::trim(contract.TaskLoadClass);
  if (declared.empty()) declared = StringArg(params, "taskLoadClass");
  if (declared.empty()) declared = metadataClass;

  if (declared == "long_task") return longTask();
  if (declared == "short_task") return shortTask();
  if (declared == "complex_chain_task" || declared == "complex_long_chain_task") {
    return complexChain();
  }
  if (metadataClass == "complex_long_chain_task" || contract.ComplexLongChain) {
    return complexChain();
  }
  if (shared::containsAny(message, kComplexChainWords)) return complexChain();
  if (shared::containsAny(message, kLongTaskWords)) return longTask();
  const std::size_t attachments = shared::ListArg(params, "attachments").size() +
                                  shared::ListArg(params, "inlineAttachments").size();
  return attachments < 2 ? shortTask() : longTask();
}

// Built member by member, as monitors build one each cycle: a braced list costs three times as much.
Json openClawRunningTaskResult(const OpenClawTaskRecord* record, shared::SteadyTime now) {
  Json result = Json::object();
  result["success"] = true;
  result["status"] = "running";
  result["mode"] = "gateway-chat";
  if (record == nullptr) return result;
  result["turnId"] = record->TurnID;
  result["runId"] = record->RunID;
  result["sessionId"] = record->SessionID;
  result["threadId"] = record->ThreadID;
  result["appThreadKey"] = record->ThreadID;
  result["openclawSessionKey"] = record->SessionKey;
  result["resolvedGatewayProviderId"] = record->GatewayProviderID;
  result["taskLoadClass"] = record->TaskLoadClass;
  result["runtimeBudgetMinutes"] = record->RuntimeBudgetMinutes;
  result["startedAt"] = shared::formatRFC3339Nano(record->StartedAt);
  result["deadlineAt"] = shared::formatRFC3339Nano(record->DeadlineAt);
  result["progress"] = openClawTaskProgress(*record, now);
  applyOpenClawPreparedArtifactToResult(result, record->PreparedArtifact.get());
  return result;
}

Json openClawSessionSnapshotLocked(const session::Session& session, shared::SteadyTime now) {
  Json snapshot = {{"status", session::toString(session.task.State)},
                   {"sessionId", session.sessionID},
                   {"threadId", session.threadID},
                   {"task", openClawTaskMapLocked(session.task)}};
  if (Json last = session.lastResultLocked(); shared::hasMembers(last)) {
    snapshot["result"] = std::move(last);
  }
  const session::ArtifactRecord& artifacts = session.artifacts;
  if (!artifacts.Artifacts.empty() || !artifacts.RemoteWorkingDirectory.empty() ||
      !artifacts.RemoteWorkspaceRefKind.empty() || !artifacts.ResultSummary.empty()) {
    snapshot["artifacts"] = artifactBlock(artifacts);
  }
  if (session.openClaw) snapshot["progress"] = openClawTaskProgress(*session.openClaw, now);
  return snapshot;
}

}  // namespace quillmesh::tasks
