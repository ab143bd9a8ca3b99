// What the bridge remembers of a session between its turns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "session/artifacts.h"
#include "session/openclaw_task.h"
#include "shared/adaptive_mutex.h"
#include "shared/lru_map.h"

namespace quillmesh::session::providers {
class ProviderCompat;
}

namespace quillmesh::session {

enum class TaskState { Running, Completed, Failed, Cancelled };
enum class TaskKind { SingleAgent, Gateway };

// "running", "completed", "failed", "cancelled"; "single-agent", "gateway".
std::string_view toString(TaskState state);
std::string_view toString(TaskKind kind);
inline bool isTerminal(TaskState state) { return state != TaskState::Running; }

// What the client said about the session on its latest turn.
struct ControlPlaneSession {
  // The turn's ids and the client's working directory, which are kept but not read back.
  struct Named {
    std::string ControlPlaneSessionID;
    std::string ThreadID;
    std::string RequestedWorkingDir;  // on the client's side
  };
  // Held apart, and null after a turn on the session's own thread that names no working directory,
  // as a single-agent turn usually is: null stands for the session's own ids and no directory.
  std::unique_ptr<Named> named;
  std::string RemoteWorkingDirHint;  // on the executing side
  shared::SystemTime UpdatedAt;
};

// What a gateway task adds to the session's latest turn.
struct QueuedGatewayTask {
  std::string RunID;
  std::string SessionKey;
  std::string GatewayProviderID;
  std::string TaskLoadClass;
  std::string ArtifactScope;
  std::string ArtifactDirectory;
  std::int64_t RuntimeBudgetMinutes = 0;
  std::optional<shared::SystemTime> StartedAt;
  std::optional<shared::SystemTime> DeadlineAt;
  std::optional<shared::SystemTime> LastProbeAt;
  std::string ProgressStage;
  std::string ProgressMessage;
  bool ProgressTerminal = false;
};

// The session's latest turn.
struct QueuedTask {
  std::string SessionID;
  std::string ThreadID;
  std::string TurnID;
  std::string Provider;
  std::string Target;
  TaskState State = TaskState::Running;
  TaskKind Kind = TaskKind::SingleAgent;
  shared::SystemTime UpdatedAt;
  // Held apart, since a single-agent turn sets none of them; null until a field is set.
  std::unique_ptr<QueuedGatewayTask> Gateway;

  // The gateway task's fields; all unset when there are none.
  const QueuedGatewayTask& gateway() const;
  // The same to change, made when there are none yet.
  QueuedGatewayTask& editGateway();
};

// The bytes that the sessions of one table hold, wherever they are. Thread-safe.
struct SessionBytes {
  std::atomic<std::size_t> held = 0;
};

// Turns of one session may overlap; the later write of each field wins.
struct Session {
  Session(std::string session, std::string thread, std::shared_ptr<SessionBytes> counter = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // These take `mu`.
  void setTaskState(TaskState state);
  // When `text` is given, it receives a copy of the result's text as the session keeps it. When
  // `artifacts` is given, the record is taken over with the result.
  void recordResult(TaskState state, const shared::Json& result, std::string* text = nullptr,
                    ArtifactRecord* artifacts = nullptr);
  // Whether the gateway task that it holds was begun by turn `turnID`.
  bool holdsTaskOf(std::string_view turnID);

  // These need `mu` held.
  void storeResultLocked(const shared::Json& result);
  void storeArtifactsLocked(ArtifactRecord record);
  // The latest result, a tree of its own; null when there is none.
  shared::Json lastResultLocked() const;
  // Counts the session's fields again after they changed.
  void recount();

  const std::string sessionID;
  const std::string threadID;  // of the turn that made the session

  // Guards all below. Taken after the table's lock, and never held across a call out but the giving
  // back of a task's admission slot, whose lock is taken last.
  shared::AdaptiveMutex mu;
  providers::ProviderCompat* compat = nullptr;  // of the latest single-agent turn
  ControlPlaneSession control;
  QueuedTask task;
  // Its list is null until a result's record is stored: an empty one would cost every session an
  // allocation, and reads of an unset record find no entries either way.
  ArtifactRecord artifacts{.Artifacts = nullptr};
  // The latest result as JSON text, empty when there is none. Writing it costs a turn less than a
  // copy of the tree that it answers with; snapshots, which are rare, read it back.
  std::string lastResult;
  // Of the latest gateway task; a single-agent turn leaves it. Null when there is none.
  std::shared_ptr<OpenClawTaskRecord> openClaw;

 private:
  const std::shared_ptr<SessionBytes> counter_;
  // storeArtifactsLocked() but for the recount.
  void keepArtifactsLocked(ArtifactRecord& record);

  // Guarded by `mu`.
  std::size_t artifactBytes_ = 0;  // of the artifacts' list
  std::size_t counted_ = 0;
};

// The artifact record of a finished result, whose summary is `output` unless that is empty. The
// session supplies the ids and, when the result names none, the remote directory. Takes its `mu`.
ArtifactRecord buildArtifactRecord(Session& session, const shared::Json& result,
                                   std::string_view output);

// The sessions by id; any text is an id, the empty one too. Thread-safe.
//
// Clients need not close their sessions, so beyond `capacity` sessions, or once the sessions hold
// more than `maxBytes`, those that have been idle longest are forgotten when the table is next
// used. A session is idle while nobody but the table holds it.
class SessionTable {
 public:
  static constexpr std::size_t kDefaultCapacity = 50'000;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{1} << 30;

  explicit SessionTable(std::size_t capacity = kDefaultCapacity,
                        std::size_t maxBytes = kDefaultMaxBytes);

  std::size_t size();
  // What the sessions of this table hold now, those forgotten but still in use included.
  std::size_t heldBytes() const { return counter_->held; }

  // An existing session keeps its thread id.
  std::shared_ptr<Session> getOrCreateSession(const std::string& sessionID,
                                              const std::string& threadID);
  // Null when there is none.
  std::shared_ptr<Session> find(std::string_view sessionID);
  // Whether there was such a session. Whoever still holds it may go on using it.
  bool remove(std::string_view sessionID);
  // Calls `visit` for each session, in no fixed order, with the table's lock held.
  void forEach(const std::function<void(const std::shared_ptr<Session>&)>& visit);

 private:
  void trimLocked();

  const std::size_t maxBytes_;
  const std::shared_ptr<SessionBytes> counter_ = std::make_shared<SessionBytes>();
  shared::AdaptiveMutex mu_;
  shared::LruMap<std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

}  // namespace quillmesh::session
