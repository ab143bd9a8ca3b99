#include "session/session_record.h"

#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::session {

using shared::Json;
using shared::StringArg;

namespace {

std::size_t artifactRecordBytes(const ArtifactRecord& record) {
  return record.SessionID.capacity() + record.ThreadID.capacity() +
         record.ResultSummary.capacity() + record.RemoteWorkingDirectory.capacity() +
         record.RemoteWorkspaceRefKind.capacity() + shared::approximateBytes(record.Artifacts);
}

}  // namespace

Session::Session(std::string session, std::string thread, std::shared_ptr<SessionBytes> counter)
    : sessionID(std::move(session)), threadID(std::move(thread)), counter_(std::move(counter)) {
  const std::lock_guard lock(mu);
  recount();
}

Session::~Session() {
  if (counter_) counter_->held -= counted_;
}

void Session::recount() {
  const std::size_t bytes =
      sizeof(Session) + sessionID.capacity() + threadID.capacity() +
      control.ControlPlaneSessionID.capacity() + control.ThreadID.capacity() +
      control.RequestedWorkingDir.capacity() + control.RemoteWorkingDirHint.capacity() +
      task.SessionID.capacity() + task.ThreadID.capacity() + task.TurnID.capacity() +
      task.Provider.capacity() + task.Target.capacity() + artifactBytes_ + resultBytes_;
  if (counter_) counter_->held += bytes - counted_;
  counted_ = bytes;
}

void Session::setTaskState(TaskState state) {
  const std::lock_guard lock(mu);
  task.State = state;
  task.UpdatedAt = shared::systemNow();
}

void Session::recordResult(TaskState state, Json result) {
  const std::size_t bytes = shared::approximateBytes(result);
  const std::lock_guard lock(mu);
  task.State = state;
  task.UpdatedAt = shared::systemNow();
  lastResult.swap(result);  // the old one is freed outside the lock
  resultBytes_ = bytes;
  recount();
}

void Session::recordArtifacts(ArtifactRecord record) {
  const std::size_t bytes = artifactRecordBytes(record);
  const std::lock_guard lock(mu);
  control.UpdatedAt = record.UpdatedAt;
  std::swap(artifacts, record);
  artifactBytes_ = bytes;
  recount();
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

SessionTable::SessionTable(std::size_t capacity, std::size_t maxBytes)
    : maxBytes_(maxBytes), sessions_(capacity, [](const std::shared_ptr<Session>& session) {
        return session.use_count() > 1;
      }) {}

std::size_t SessionTable::size() {
  const std::lock_guard lock(mu_);
  return sessions_.size();
}

std::shared_ptr<Session> SessionTable::getOrCreateSession(const std::string& sessionID,
                                                          const std::string& threadID) {
  const std::lock_guard lock(mu_);
  trimLocked();
  if (const auto* found = sessions_.find(sessionID)) return *found;
  auto session = std::make_shared<Session>(sessionID, threadID, counter_);
  sessions_.put(sessionID, session);
  return session;
}

std::shared_ptr<Session> SessionTable::find(std::string_view sessionID) {
  const std::lock_guard lock(mu_);
  trimLocked();
  const auto* found = sessions_.find(sessionID);
  return found != nullptr ? *found : nullptr;
}

// A forgotten session is freed here unless someone holds it, and then it is no longer idle.
void SessionTable::trimLocked() {
  constexpr int kMaxEvictions = 64;
  for (int evicted = 0; evicted < kMaxEvictions && counter_->held > maxBytes_; ++evicted) {
    if (!sessions_.evictOne()) return;
  }
}

bool SessionTable::remove(std::string_view sessionID) {
  const std::lock_guard lock(mu_);
  return sessions_.erase(sessionID);
}

}  // namespace quillmesh::session
