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

const QueuedGatewayTask& QueuedTask::gateway() const {
  static const QueuedGatewayTask kNone;
  return Gateway ? *Gateway : kNone;
}

QueuedGatewayTask& QueuedTask::editGateway() {
  if (!Gateway) Gateway = std::make_unique<QueuedGatewayTask>();
  return *Gateway;
}

namespace {

std::size_t gatewayTaskBytes(const QueuedGatewayTask* task) {
  if (task == nullptr) return 0;
  return sizeof(QueuedGatewayTask) + task->RunID.capacity() + task->SessionKey.capacity() +
         task->GatewayProviderID.capacity() + task->TaskLoadClass.capacity() +
         task->ArtifactScope.capacity() + task->ArtifactDirectory.capacity() +
         task->ProgressStage.capacity() + task->ProgressMessage.capacity();
}

std::size_t namedBytes(const ControlPlaneSession::Named* named) {
  if (named == nullptr) return 0;
  return sizeof(ControlPlaneSession::Named) + named->ControlPlaneSessionID.capacity() +
         named->ThreadID.capacity() + named->RequestedWorkingDir.capacity();
}

std::size_t taskBytes(const QueuedTask& task) {
  return task.SessionID.capacity() + task.ThreadID.capacity() + task.TurnID.capacity() +
         task.Provider.capacity() + task.Target.capacity() + gatewayTaskBytes(task.Gateway.get());
}

// Its chat params and its progress message, which holds the reply text at the end, count most.
std::size_t recordBytes(const OpenClawTaskRecord* record) {
  if (record == nullptr) return 0;
  std::size_t bytes = sizeof(OpenClawTaskRecord) + record->chatParamsBytes +
                      record->ProgressMessage.capacity() +
                      record->ArtifactContract.SourceMessage.capacity();
  for (const std::string* text : {&record->SessionID, &record->ThreadID, &record->TurnID,
                                  &record->RunID, &record->SessionKey, &record->ProgressStage}) {
    bytes += text->capacity();
  }
  return bytes;
}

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
  const std::size_t bytes = sizeof(Session) + sessionID.capacity() + threadID.capacity() +
                            namedBytes(control.named.get()) +
                            control.RemoteWorkingDirHint.capacity() + taskBytes(task) +
                            recordBytes(openClaw.get()) + artifactBytes_ + lastResult.capacity();
  // Most turns leave a session's size as it was: the count, which every thread writes, is spared.
  if (counter_ && bytes != counted_) counter_->held += bytes - counted_;
  counted_ = bytes;
}

void Session::setTaskState(TaskState state) {
  const std::lock_guard lock(mu);
  task.State = state;
  task.UpdatedAt = shared::systemNow();
}

void Session::recordResult(TaskState state, const Json& result, std::string* copy,
                           ArtifactRecord* record) {
  std::string text = shared::writeJson(result);
  if (copy != nullptr) *copy = text;
  const std::lock_guard lock(mu);
  if (record != nullptr) keepArtifactsLocked(*record);  // the old one is freed by the caller
  task.State = state;
  task.UpdatedAt = shared::systemNow();
  lastResult.swap(text);  // the old one is freed outside the lock
  recount();
}

bool Session::holdsTaskOf(std::string_view turnID) {
  const std::lock_guard lock(mu);
  return openClaw && openClaw->TurnID == turnID;
}

void Session::storeResultLocked(const Json& result) {
  lastResult = shared::writeJson(result);
  recount();
}

// Integers are kept, so that the tree writes as the result did.
Json Session::lastResultLocked() const {
  if (lastResult.empty()) return nullptr;
  return shared::parseJsonObject(lastResult, shared::Trailing::Refuse, shared::Integers::Keep)
      .value_or(nullptr);
}

void Session::storeArtifactsLocked(ArtifactRecord record) {
  keepArtifactsLocked(record);
  recount();
}

void Session::keepArtifactsLocked(ArtifactRecord& record) {
  control.UpdatedAt = record.UpdatedAt;
  artifacts.swap(record);
  // Counted as kept: the swap leaves the session's own of the texts that are equal.
  artifactBytes_ = artifactRecordBytes(artifacts);
}

ArtifactRecord buildArtifactRecord(Session& session, const Json& result, std::string_view output) {
  std::string remote = StringArg(result, "remoteWorkingDirectory");
  if (remote.empty()) {
    const std::lock_guard lock(session.mu);
    remote = session.control.RemoteWorkingDirHint;
  }
  // The list is made in place rather than over an empty one.
  ArtifactRecord record{.SessionID = session.sessionID,
                        .ThreadID = session.threadID,
                        .ResultSummary = shared::trim(output),
                        .Artifacts = extractArtifactPayloads(result, remote),
                        .RemoteWorkingDirectory = std::move(remote),
                        .UpdatedAt = shared::systemNow()};
  if (record.ResultSummary.empty()) {
    record.ResultSummary = shared::firstNonEmptyString(result, {"resultSummary", "summary"});
  }
  record.RemoteWorkspaceRefKind = StringArg(
      result, "remoteWorkspaceRefKind", record.RemoteWorkingDirectory.empty() ? "" : "remotePath");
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
  // Read before the lock, since every thread writes the count: the lock is held for less.
  const bool overBudget = counter_->held > maxBytes_;
  const std::lock_guard lock(mu_);
  if (overBudget) trimLocked();
  if (const auto* found = sessions_.find(sessionID)) return *found;
  auto session = std::make_shared<Session>(sessionID, threadID, counter_);
  sessions_.put(sessionID, session);
  return session;
}

std::shared_ptr<Session> SessionTable::find(std::string_view sessionID) {
  const bool overBudget = counter_->held > maxBytes_;
  const std::lock_guard lock(mu_);
  if (overBudget) trimLocked();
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

void SessionTable::forEach(const std::function<void(const std::shared_ptr<Session>&)>& visit) {
  const std::lock_guard lock(mu_);
  sessions_.forEach(visit);
}

}  // namespace quillmesh::session
