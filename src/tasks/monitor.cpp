// Watching a gateway task until it ends: the monitor, the probe and the failure of a task.
#include "shared/args.h"
#include "shared/text.h"
#include "tasks/attachments.h"
#include "tasks/runner_internal.h"
#include "tasks/task_log.h"
#include "tasks/task_views.h"

namespace quillmesh::tasks {
namespace {

using session::OpenClawTaskRecord;
using shared::Json;
using shared::StringArg;

constexpr std::string_view kTerminalWaitWords[] = {
    "done",    "error",    "final",     "failed",    "failure",  "success",  "timeout",
    "canceled", "complete", "succeeded", "timed_out", "cancelled", "completed"};
// Of those, the words of a run that did not end well.
constexpr std::string_view kFailedWaitWords[] = {"error",   "failed",    "failure",  "timeout",
                                                 "timed_out", "canceled", "cancelled"};

bool isOneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

// The first of status, state and phase that ends a run; empty when none does.
std::string endingWord(const Json& payload) {
  for (const char* key : {"status", "state", "phase"}) {
    std::string word = shared::toLower(StringArg(payload, key));
    if (isOneOf(word, kTerminalWaitWords)) return word;
  }
  return "";
}

bool openClawWaitPayloadTerminal(const Json& payload) {
  if (!payload.is_object()) return false;
  if (const Json& terminal = shared::member(payload, "terminal"); terminal.is_boolean()) {
    return terminal.get<bool>();
  }
  const std::string status = shared::toLower(StringArg(payload, "status"));
  // The gateway's wait window ended, not the run: a run that has ended says when.
  if (!payload.contains("endedAt")) {
    if (status == "timeout") return false;
  } else if (status == "ok") {
    return true;
  }
  return !endingWord(payload).empty();
}

// The gateway's account of a run that ended badly; none for any other reply.
std::optional<std::pair<std::string, std::string>> failedRun(const Json& payload) {
  const std::string word = endingWord(payload);
  if (!isOneOf(word, kFailedWaitWords)) return std::nullopt;
  const Json& error = shared::member(payload, "error");
  std::string code = shared::firstNonEmptyString(payload, {"code"});
  if (code.empty()) code = StringArg(error, "code", "OPENCLAW_RUN_FAILED");
  std::string message = shared::firstNonEmptyString(payload, {"errorMessage"});
  if (message.empty()) message = error.is_string() ? shared::trim(error.get<std::string>()) : StringArg(error, "message");
  if (message.empty()) {
    const std::string reason = StringArg(payload, "stopReason");
    message = fmt::format("OpenClaw run ended with status {}{}", word,
                          reason.empty() ? "" : " (" + reason + ")");
  }
  return std::pair{std::move(code), std::move(message)};
}

bool openClawProbeStillRunning(const gateway::GatewayError& error) {
  const std::string code = shared::toLower(error.Code);
  constexpr std::string_view kStillRunning[] = {"timeout",      "rpc_timeout",    "request_timeout",
                                                "offline",      "socket_failure", "socket_closed"};
  if (isOneOf(code, kStillRunning)) return true;
  const std::string message = shared::toLower(error.Message);
  return message.contains("timeout") || message.contains("timed out");
}

}  // namespace

void GatewayTaskRunner::startOpenClawTaskMonitor(const SessionPtr& session,
                                                 const RecordPtr& record) {
  {
    const std::lock_guard lock(session->mu);
    if (record->MonitorStarted || record->ProgressTerminal) return;
    record->MonitorStarted = true;
  }
  // Beside the gateway session that its probes go to, when there is one.
  if (const auto beside = gateway_.manager().executorByMode(record->GatewayProviderID)) {
    runtime_.spawnOn(*beside, "gateway task monitor", monitor(session, record));
  } else {
    runtime_.spawn("gateway task monitor", monitor(session, record));
  }
}

// A timer on the I/O threads, one cycle at a time; whichever way it ends, the slot goes back.
awaitable<void> GatewayTaskRunner::monitor(SessionPtr session, RecordPtr record) {
  const shared::Defer release([&] { releaseOpenClawAdmission(session, record); });
  for (;;) {
    co_await shared::sleepFor(timings_.monitorInterval);
    bool expired = false;
    {
      const std::lock_guard lock(session->mu);
      if (record->ProgressTerminal) break;
      expired = timings_.steadyNow() >= record->deadlineSteady;
    }
    if (expired) {
      co_await failOpenClawTask(session, record, "TASK_SLA_EXPIRED",
                                "OpenClaw task exceeded its runtime SLA");
      break;
    }
    // g++ 12: named, not a temporary in the co_await (shared/async.h).
    const shared::TransportSink none;
    co_await probeOpenClawTask(session, record, none, false, false);
  }
}

awaitable<Json> GatewayTaskRunner::probeOpenClawTask(const SessionPtr& session,
                                                     const RecordPtr& record,
                                                     const shared::TransportSink& notify,
                                                     bool waitForArtifacts, bool answered) {
  bool expired = false;
  {
    const std::lock_guard lock(session->mu);
    const bool owned = record && ownsSessionState(*session, *record);
    if (!record || record->ProgressTerminal || (owned && session::isTerminal(session->task.State))) {
      co_return openClawSessionSnapshotLocked(*session, timings_.steadyNow());
    }
    expired = timings_.steadyNow() >= record->deadlineSteady;
    if (!expired && record->ProbeInFlight) {
      Json running = openClawRunningTaskResult(record.get(), timings_.steadyNow());
      if (owned) session->storeResultLocked(running);
      co_return running;
    }
    if (!expired) {
      record->ProbeInFlight = true;
      record->LastProbeAt = timings_.systemNow();
      record->ProgressStage = "probing";
      record->ProgressMessage = "Checking OpenClaw task status";
      if (owned) {
        session::QueuedGatewayTask& gateway = session->task.editGateway();
        gateway.LastProbeAt = record->LastProbeAt;
        gateway.ProgressStage = record->ProgressStage;
        gateway.ProgressMessage = record->ProgressMessage;
      }
      session->recount();
    }
  }
  if (expired) {
    co_return co_await failOpenClawTask(session, record, "TASK_SLA_EXPIRED",
                                        "OpenClaw task exceeded its runtime SLA");
  }
  // However the probe ends, a later one may ask the gateway again.
  const shared::Defer settled([&] {
    const std::lock_guard lock(session->mu);
    record->ProbeInFlight = false;
  });

  // The record's ids never change, so they are read without the lock.
  const auto collector = std::make_shared<openClawChatCollector>();
  const TaskEvents::Subscription listening =
      events_.subscribe(record->SessionKey, record->RunID,
                        {.sessionID = record->SessionID,
                         .threadID = record->ThreadID,
                         .turnID = record->TurnID,
                         .collector = collector,
                         .notify = notify,
                         .sent = record->sentReply});
  Json params = Json::object();
  params["runId"] = record->RunID;
  params["timeoutMs"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(timings_.probeWait).count();
  // The gateway refuses parameters that it does not know.
  if (waitForArtifacts) params["waitForArtifacts"] = true;
  const shared::SteadyTime sent = timings_.steadyNow();
  gateway::RequestResult reply = co_await openClawGatewayRequestWithRetry(
      record->GatewayProviderID, "agent.wait", params, timings_.probeTimeout);
  logOpenClawGatewayTiming(record->GatewayProviderID, "agent.wait.probe", record->SessionID,
                           record->RunID, timings_.steadyNow() - sent, reply.has_value());

  if (reply) {
    {
      const std::lock_guard lock(session->mu);
      record->FirstSilentFailureAt.reset();
    }
    Json payload = shared::AsMap(*reply);
    if (auto failure = failedRun(payload); failure && openClawWaitPayloadTerminal(payload)) {
      co_return co_await failOpenClawTask(session, record, failure->first, failure->second);
    }
    if (openClawWaitPayloadTerminal(payload) || collector->isTerminal()) {
      co_return co_await completeOpenClawTask(session, record, std::move(payload), *collector,
                                              notify);
    }
    co_return openClawMarkProbeRunning(session, record, answered);
  }

  const gateway::GatewayError& error = reply.error();
  if (!openClawProbeStillRunning(error)) {
    const std::string_view code =
        error.Code.empty() ? std::string_view("OPENCLAW_WAIT_FAILED") : error.Code;
    const std::string_view message =
        error.Message.empty() ? std::string_view("openclaw wait failed") : error.Message;
    co_return co_await failOpenClawTask(session, record, code, message);
  }
  bool lost = false;
  {
    const std::lock_guard lock(session->mu);
    const shared::SteadyTime now = timings_.steadyNow();
    if (!record->FirstSilentFailureAt) record->FirstSilentFailureAt = now;
    lost = now - *record->FirstSilentFailureAt >= settings_.maxAllowedSilentDuration;
  }
  if (lost) {
    co_return co_await failOpenClawTask(
        session, record, "OPENCLAW_GATEWAY_LOST",
        "OpenClaw gateway stayed unreachable beyond the allowed silent duration");
  }
  co_return openClawMarkProbeRunning(session, record, answered);
}

Json GatewayTaskRunner::openClawMarkProbeRunning(const SessionPtr& session,
                                                 const RecordPtr& record, bool answered) {
  const std::lock_guard lock(session->mu);
  if (record->ProgressTerminal) return openClawSessionSnapshotLocked(*session, timings_.steadyNow());
  record->ProgressStage = "running";
  record->ProgressMessage = "OpenClaw task is still running";
  record->ProbeInFlight = false;
  Json running = openClawRunningTaskResult(record.get(), timings_.steadyNow());
  if (!ownsSessionState(*session, *record)) {
    session->recount();
    return running;
  }
  session->task.editGateway().ProgressStage = record->ProgressStage;
  session->task.editGateway().ProgressMessage = record->ProgressMessage;
  session->task.UpdatedAt = timings_.systemNow();
  if (!answered) {
    session->storeResultLocked(std::move(running));
    return Json();
  }
  session->storeResultLocked(running);
  return running;
}

awaitable<Json> GatewayTaskRunner::failOpenClawTask(const SessionPtr& session,
                                                    const RecordPtr& record,
                                                    std::string_view code,
                                                    std::string_view message) {
  const std::string text(shared::trimView(message).empty() ? code : message);
  Json result;
  Ending ending;
  {
    const std::lock_guard lock(session->mu);
    // A task ends once: whatever ended it first stands.
    if (record->ProgressTerminal) {
      co_return openClawSessionSnapshotLocked(*session, timings_.steadyNow());
    }
    record->ProgressStage = "failed";
    record->ProgressMessage = text;
    record->ProgressTerminal = true;
    record->ProbeInFlight = false;
    result = {{"success", false},
              {"status", "failed"},
              {"code", code},
              {"error", text},
              {"message", text},
              {"summary", text},
              {"output", text},
              {"turnId", record->TurnID},
              {"runId", record->RunID},
              {"mode", "gateway-chat"},
              {"resolvedGatewayProviderId", record->GatewayProviderID}};
    if (ownsSessionState(*session, *record)) {
      session::QueuedTask& task = session->task;
      task.State = session::TaskState::Failed;
      task.UpdatedAt = timings_.systemNow();
      session::QueuedGatewayTask& gateway = task.editGateway();
      gateway.ProgressStage = record->ProgressStage;
      gateway.ProgressMessage = text;
      gateway.ProgressTerminal = true;
      session->storeResultLocked(result);
    }
    session->recount();
    ending = takeEnding(*record);
  }
  co_await finish(std::move(ending));
  co_return result;
}

void GatewayTaskRunner::releaseOpenClawAdmission(const SessionPtr& session,
                                                 const RecordPtr& record) {
  session::AdmissionRelease admission;
  {
    const std::lock_guard lock(session->mu);
    admission = std::move(record->admission);
  }
  admission.release();
}

awaitable<void> GatewayTaskRunner::finish(Ending ending) {
  if (!ending.runID.empty()) {
    co_await cancelRun(std::move(ending.provider), std::move(ending.sessionKey),
                       std::move(ending.runID));
  }
  if (!ending.attachmentDirectory.empty()) {
    const auto remove = [&] { removeTurnAttachmentDirectory(ending.attachmentDirectory); };
    co_await runtime_.blocking(remove);
  }
}

}  // namespace quillmesh::tasks
