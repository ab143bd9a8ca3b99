// The record of a turn that runs as a task on the OpenClaw gateway, as its session keeps it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/gateway_reply.h"
#include "shared/clock.h"
#include "shared/json.h"

namespace quillmesh::session {

// Where the gateway keeps a task's output files. Exists only with a scope and a directory.
struct openClawPreparedArtifactScope {
  std::string RemoteWorkingDirectory;
  std::string RemoteWorkspaceRefKind;
  std::string ArtifactScope;
  std::string ArtifactDirectory;
  std::string RelativeArtifactDirectory;
  std::string ScopeKind;
};

// What the client expects of a task's files.
struct openClawArtifactContract {
  std::string TaskLoadClass;
  bool ComplexLongChain = false;
  std::vector<std::string> ExpectedArtifactDirs;
  std::string SourceMessage;
};

// One admitted slot of the admission gate. It is given back once: by release(), or when the last
// holder lets go of it, so that no path can keep a slot for ever. Move-only; thread-safe to
// release from any thread while nobody else touches the handle.
class AdmissionRelease {
 public:
  AdmissionRelease() = default;
  explicit AdmissionRelease(std::move_only_function<void()> giveBack)
      : giveBack_(std::move(giveBack)) {}
  AdmissionRelease(AdmissionRelease&& other) noexcept
      : giveBack_(std::exchange(other.giveBack_, nullptr)) {}
  AdmissionRelease& operator=(AdmissionRelease&& other) noexcept {
    release();
    giveBack_ = std::exchange(other.giveBack_, nullptr);
    return *this;
  }
  ~AdmissionRelease() { release(); }

  // Whether the slot is still held.
  explicit operator bool() const { return static_cast<bool>(giveBack_); }

  // Gives the slot back; later calls do nothing.
  void release() {
    if (auto giveBack = std::exchange(giveBack_, nullptr)) giveBack();
  }

 private:
  std::move_only_function<void()> giveBack_;
};

// A gateway task, guarded by the lock of the session that holds it. The session holds it by
// shared pointer, and so does every operation started for it, which acts on its own record even
// after a newer turn has replaced it on the session.
struct OpenClawTaskRecord {
  std::string SessionID;
  std::string ThreadID;
  std::string TurnID;
  std::string RunID;
  std::string SessionKey;
  std::string GatewayProviderID;  // also the mode of the connection that its requests take
  std::string TaskLoadClass;
  std::int64_t ArtifactSinceUnixMs = 0;
  std::int64_t RuntimeBudgetMinutes = 0;
  // As clients see them.
  shared::SystemTime StartedAt;
  shared::SystemTime DeadlineAt;
  std::optional<shared::SystemTime> LastProbeAt;
  // What the budget is measured by.
  shared::SteadyTime startedSteady;
  shared::SteadyTime deadlineSteady;
  std::string ProgressStage;
  std::string ProgressMessage;
  bool ProgressTerminal = false;
  std::optional<shared::SteadyTime> FirstSilentFailureAt;
  shared::Json ChatParams = shared::Json::object();  // what chat.send carried, plus workingDirectory
  std::size_t chatParamsBytes = 0;  // counted once: ChatParams never changes
  std::shared_ptr<const openClawPreparedArtifactScope> PreparedArtifact;  // null for none
  openClawArtifactContract ArtifactContract;
  std::string ResolvedModel;
  std::vector<std::string> ResolvedSkills;
  bool MonitorStarted = false;
  bool ProbeInFlight = false;
  // Shared with the listeners on its run; the pointer never changes once the record is installed.
  std::shared_ptr<SentGatewayReply> sentReply = std::make_shared<SentGatewayReply>();
  AdmissionRelease admission;  // empty once given back, and for a re-associated task
  // The turn's inline attachment directory that the submission made; empty when it made none.
  std::filesystem::path attachmentDirectory;
};

}  // namespace quillmesh::session
