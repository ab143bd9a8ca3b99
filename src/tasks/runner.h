// Gateway turns as tasks on the OpenClaw gateway: admitted, prepared, submitted, watched to their
// end, and found again by their handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/service.h"
#include "session/gateway_runner.h"
#include "session/session_record.h"
#include "shared/runtime.h"
#include "tasks/admission_gate.h"
#include "tasks/artifact_merge.h"
#include "tasks/collector.h"
#include "tasks/download_urls.h"
#include "tasks/settings.h"
#include "tasks/timings.h"

namespace quillmesh::tasks {

using shared::awaitable;

// Thread-safe. Its monitors are coroutines on the runtime: stop the runtime before destroying it.
// The arguments of a call must outlive it.
//
// Every operation on a task holds its record by shared pointer and acts on that record alone. It
// writes the session's own state (current task, last result, files) only while the record is the
// session's and the session's current turn is the record's; a newer turn on the session thus takes
// the session over, and ends the task it replaces.
class GatewayTaskRunner final : public session::GatewayRunner {
 public:
  GatewayTaskRunner(shared::Runtime& runtime, gateway::Service& gateway,
                    session::SessionTable& sessions, const ArtifactDownloadSigner& signer,
                    Settings settings, Timings timings);
  ~GatewayTaskRunner() override;

  awaitable<shared::RPCResult> runGateway(const session::Turn& turn) override;
  awaitable<void> completeOpenClawScopedArtifactExport(shared::Json& result,
                                                       const session::Turn& turn) override;

  // quillmesh.tasks.get and quillmesh.tasks.cancel, which answer a result object whatever happens.
  // The probe of a get sends the task's progress, and its completion, to `notify`.
  awaitable<shared::Json> handleTaskGet(const shared::Json& params,
                                        const shared::TransportSink& notify);
  awaitable<shared::Json> handleTaskCancel(const shared::Json& params);

  const openClawGatewayAdmissionGate& gate() const { return gate_; }

 private:
  using SessionPtr = std::shared_ptr<session::Session>;
  using RecordPtr = std::shared_ptr<session::OpenClawTaskRecord>;
  struct Submission;
  // What an ended task still holds, for finish().
  struct Ending {
    std::filesystem::path attachmentDirectory;
    // The run to stop, when it is to be stopped.
    std::string provider;
    std::string sessionKey;
    std::string runID;
  };

  // Gives the record's slot back, takes its files, and lets go of the reply that its clients were
  // sent; call it with the session's lock held, where the task is marked ended, so that a client
  // that reads it ended finds its slot free.
  static Ending takeEnding(session::OpenClawTaskRecord& record) {
    record.sentReply->end();
    record.admission.release();
    return {.attachmentDirectory = std::exchange(record.attachmentDirectory, {})};
  }

  // runner.cpp: the turn's two paths, and the gateway calls of every task.
  awaitable<shared::RPCResult> forwardToGateway(const session::Turn& turn, std::string provider,
                                                const shared::Json& params);
  awaitable<gateway::RequestResult> request(std::string_view mode, std::string_view method,
                                            const shared::Json& params, shared::Duration timeout);
  // One reconnect of the bridge's own session and one resend after a lost connection.
  awaitable<gateway::RequestResult> openClawGatewayRequestWithRetry(std::string_view mode,
                                                                    std::string_view method,
                                                                    const shared::Json& params,
                                                                    shared::Duration timeout);
  // Asks the gateway to stop a run, and waits for the answer within the cancel limit.
  awaitable<void> cancelRun(std::string mode, std::string sessionKey, std::string runID);

  // submission.cpp
  awaitable<shared::RPCResult> startOpenClawGatewayTask(const session::Turn& turn,
                                                        shared::Json params, std::string provider,
                                                        session::AdmissionRelease admission);
  awaitable<shared::RPCResult> submit(Submission& submission);
  awaitable<std::expected<std::shared_ptr<const session::openClawPreparedArtifactScope>,
                          shared::RPCError>>
  openClawArtifactPrepare(std::string_view provider, const shared::Json& params,
                          std::string_view sessionKey, std::string_view runID,
                          const session::openClawArtifactContract& contract);
  // Makes the record and its task the session's, ending the task that they replace. Returns the
  // running result, completed for `turn` when the task is stored in the turn's own session.
  shared::Json installTask(const SessionPtr& session, const RecordPtr& record,
                           session::QueuedTask task, const session::Turn* turn = nullptr);

  // task_methods.cpp
  SessionPtr findTaskSession(const shared::Json& params);
  SessionPtr reassociateOpenClawTask(const shared::Json& params);

  // monitor.cpp
  void startOpenClawTaskMonitor(const SessionPtr& session, const RecordPtr& record);
  awaitable<void> monitor(SessionPtr session, RecordPtr record);
  // With `answered` false nobody reads a running answer, which is then left empty.
  awaitable<shared::Json> probeOpenClawTask(const SessionPtr& session, const RecordPtr& record,
                                            const shared::TransportSink& notify,
                                            bool waitForArtifacts, bool answered = true);
  shared::Json openClawMarkProbeRunning(const SessionPtr& session, const RecordPtr& record,
                                        bool answered);
  // The failed result; `code` and `message` are read before it first waits.
  awaitable<shared::Json> failOpenClawTask(const SessionPtr& session, const RecordPtr& record,
                                           std::string_view code, std::string_view message);
  void releaseOpenClawAdmission(const SessionPtr& session, const RecordPtr& record);
  // Stops an ended task's run if it is named, then removes its files.
  awaitable<void> finish(Ending ending);

  // completion.cpp
  awaitable<shared::Json> completeOpenClawTask(const SessionPtr& session, const RecordPtr& record,
                                               shared::Json waitPayload,
                                               const openClawChatCollector& collector,
                                               const shared::TransportSink& notify);
  // The payload of an export or collect-and-snapshot; a warning in place of a failure, null when
  // there is nothing to ask.
  awaitable<shared::Json> openClawArtifactCall(ArtifactCall call, std::string_view provider,
                                               std::string_view sessionKey, std::string_view runID,
                                               std::int64_t sinceUnixMs,
                                               const session::openClawPreparedArtifactScope* prepared,
                                               const session::openClawArtifactContract& contract);

  shared::Runtime& runtime_;
  gateway::Service& gateway_;
  session::SessionTable& sessions_;
  const ArtifactDownloadSigner& signer_;
  const Settings settings_;
  const Timings timings_;
  openClawGatewayAdmissionGate gate_;
  TaskEvents events_;
};

}  // namespace quillmesh::tasks
