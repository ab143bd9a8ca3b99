#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "session/jobs/job.h"
#include "session/jobs/limits.h"
#include "session/orchestrator.h"
#include "shared/net/http_client.h"

namespace quillmesh::session::jobs {

using shared::awaitable;

// Runs turns in the background and reports how they ended. Thread-safe; stop the runtime before
// destroying it.
//
// A job finishes once - by its turn or by running out of time, whichever comes first - and then
// never changes its outcome. Its webhook and its message card follow that one finish.
class jobManager {
 public:
  // Sends one tool call. The params outlive the call.
  using ToolInvoker = std::function<awaitable<shared::RPCResult>(const shared::Json& params)>;

  // `dialer` and `orchestrator` must outlive it; `invokeTool` posts the message cards.
  jobManager(const shared::net::Dialer& dialer, const SessionOrchestrator& orchestrator,
             ToolInvoker invokeTool, JobLimits limits);

  // Every call may overlap any other. Each first fails the jobs that have outlived their timeout,
  // so that no answer shows one still running.

  // Answers at once with the new job's id, status "pending", session and provider; never fails,
  // as params need nothing. The turn starts when the caller next waits, so that its updates, which
  // go to a copy of `notify` (which may be empty), follow the answer.
  awaitable<shared::RPCResult> submit(const shared::Json& params,
                                      const shared::TransportSink& notify);

  // The record of the job that params' `jobId` names, or {"status":"not_found","jobId":...}.
  shared::Json get(const shared::Json& params);
  // Every job held, in the order of their ids, and the summary: the count of each status.
  shared::Json list();
  // The summary alone.
  shared::Json stats();

 private:
  using JobPtr = std::shared_ptr<bridgeJob>;

  void admit(const JobPtr& job);
  awaitable<void> run(JobPtr job, shared::Json params, shared::TransportSink notify);
  // False when the job has already run out of time.
  bool setRunning(bridgeJob& job);
  // No outcome means that the turn ran out of time.
  void finish(const JobPtr& job, std::optional<shared::RPCResult> outcome);
  awaitable<void> sendCallbacks(JobPtr job);
  awaitable<void> sendWebhook(bridgeJob& job, std::string body);

  // Takes mu_ and fails the jobs that are older than their budget.
  [[nodiscard]] std::unique_lock<std::mutex> lockAndFailStuck();

  // These need mu_.
  void setStatus(bridgeJob& job, JobStatus status);
  void retire(JobPtr job, JobStatus status, std::string error);
  shared::Json summary() const;

  shared::Runtime& runtime_;
  const SessionOrchestrator& orchestrator_;
  const ToolInvoker invokeTool_;
  const JobLimits limits_;
  const shared::net::HttpClient webhooks_;

  std::mutex mu_;  // guards all below, and the changing fields of every job
  std::map<std::string, JobPtr> jobs_;
  std::set<std::pair<shared::SteadyTime, JobPtr>> unfinished_;  // by deadline
  std::deque<std::string> finished_;                            // ids, oldest first
  std::array<std::size_t, 4> counts_{};                         // by JobStatus
};

}  // namespace quillmesh::session::jobs
