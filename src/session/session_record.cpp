#include "session/session_record.h"

#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::session {

using shared::Json;
using shared::StringArg;

std::string_view toString(TaskState state) {
  switch (state) {
    case TaskState::Running:
      return "running";
    case TaskState::Completed:
      return "completed";
    case TaskState::Failed:
      return "failed";
    case TaskState::Cancelled:
      return "cancelled";
  }
  return "";
}

std::string_view toString(TaskKind kind) {
  return kind == TaskKind::Gateway ? "gateway" : "single-agent";
}

void Session::setTaskState(TaskState state) {
  const std::lock_guard lock(mu);
  task.State = state;
  task.UpdatedAt = shared::systemNow();
}

void Session::recordResult(TaskState state, Json result) {
  const std::lock_guard lock(mu);
  task.State = state;
  task.UpdatedAt = shared::systemNow();
  lastResult.swap(result);  // the old one is freed outside the lock
}

void Session::recordArtifacts(ArtifactRecord record) {
  const std::lock_guard lock(mu);
  control.UpdatedAt = record.UpdatedAt;
  std::swap(artifacts, record);
}

ArtifactRecord buildArtifactRecord(Session& session, const Json& result, std::string_view output) {
  ArtifactRecord record{.SessionID = session.sessionID,
                        .ThreadID = session.threadID,
                        .ResultSummary = shared::trim(output),
                        .RemoteWorkingDirectory = StringArg(result, "remoteWorkingDirectory"),
                        .UpdatedAt = shared::systemNow()};
  if (record.ResultSummary.empty()) {
    record.ResultSummary = shared::firstNonEmptyString(result, {"resultSummary", "summary"});
  }
  if (record.RemoteWorkingDirectory.empty()) {
    const std::lock_guard lock(session.mu);
    record.RemoteWorkingDirectory = session.control.RemoteWorkingDirHint;
  }
  record.RemoteWorkspaceRefKind = StringArg(
      result, "remoteWorkspaceRefKind", record.RemoteWorkingDirectory.empty() ? "" : "remotePath");
  record.Artifacts = extractArtifactPayloads(result, record.RemoteWorkingDirectory);
  return record;
}

SessionTable::SessionTable(std::size_t capacity)
    : sessions_(capacity,
                [](const std::shared_ptr<Session>& session) { return session.use_count() > 1; }) {}

std::shared_ptr<Session> SessionTable::getOrCreateSession(const std::string& sessionID,
                                                          const std::string& threadID) {
  const std::lock_guard lock(mu_);
  if (const auto* found = sessions_.find(sessionID)) return *found;
  auto session = std::make_shared<Session>(sessionID, threadID);
  sessions_.put(sessionID, session);
  return session;
}

std::shared_ptr<Session> SessionTable::find(std::string_view sessionID) {
  const std::lock_guard lock(mu_);
  const auto* found = sessions_.find(sessionID);
  return found != nullptr ? *found : nullptr;
}

bool SessionTable::remove(std::string_view sessionID) {
  const std::lock_guard lock(mu_);
  return sessions_.erase(sessionID);
}

void SessionTable::forEach(const std::function<void(const std::shared_ptr<Session>&)>& visit) {
  const std::lock_guard lock(mu_);
  sessions_.forEach(visit);
}

}  // namespace quillmesh::session
