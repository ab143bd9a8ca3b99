/*
 * Runs each submitted job as a coroutine of its own and keeps its record for later questions.
 * submit registers the job through admit and posts run, which marks it running, awaits the turn
 * and hands the outcome to finish. Both finish and the sweep in lockAndFailStuck end a job through
 * retire, which updates the books and spawns the callbacks. The job map, deadlines, finished ids
 * and counts belong together under mu_, which is never held across a co_await.
 */
#include "session/jobs/job_manager.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "shared/args.h"

namespace quillmesh::session::jobs {
namespace {

using shared::Json;
using shared::RPCResult;

constexpr int defaultWebhookMaxTries = 3;
constexpr char kTimedOut[] = "job exceeded timeout";

bool isHttpURL(std::string_view url) {
  const auto endpoint = shared::net::parseEndpoint(url);
  return endpoint && !endpoint->webSocket();
}

// Only the status of the answer counts; its body is left unread.
awaitable<bool> deliver(const shared::net::HttpClient& client, shared::net::ClientRequest request) {
  const auto response = co_await client.open(std::move(request));
  // A missing response counts as a failure, and so does a status of 302: 204 / 100 is 2, but 302 /
  // 100 is 3.
  co_return response && (*response)->status() / 100 == 2;
}

}  // namespace

jobManager::jobManager(const shared::net::Dialer& dialer, const SessionOrchestrator& orchestrator,
                       ToolInvoker invokeTool, JobLimits limits)
    : runtime_(dialer.runtime()),
      orchestrator_(orchestrator),
      invokeTool_(std::move(invokeTool)),
      limits_(std::move(limits)),
      webhooks_(shared::net::NewHTTPClient(dialer, limits_.callback)) {}

awaitable<RPCResult> jobManager::submit(const Json& params, const shared::TransportSink& notify) {
  const auto caller = co_await boost::asio::this_coro::executor;
  const auto job = std::make_shared<bridgeJob>(params);
  admit(job);
  // The arguments of run are copied here, while `params` and `notify` are still valid; the
  // coroutine owns them from then on.
  boost::asio::post(caller, [this, work = run(job, job->turnParams(params), notify)]() mutable {
    runtime_.spawn("job", std::move(work));
  });
  co_return Json{{"jobId", job->JobID},
                 {"status", nameOf(JobStatus::Pending)},
                 {"sessionId", job->SessionID},
                 {"providerId", job->ProviderID}};
}

Json jobManager::get(const Json& params) {
  const std::string id = shared::StringArg(params, "jobId");
  const auto lock = lockAndFailStuck();
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return {{"status", "not_found"}, {"jobId", id}};
  return found->second->mapPayload();
}

Json jobManager::list() {
  const auto lock = lockAndFailStuck();
  Json records = Json::array();
  for (const auto& [id, job] : jobs_) records.push_back(job->mapPayload());
  return {{"jobs", std::move(records)}, {"summary", summary()}};
}

Json jobManager::stats() {
  const auto lock = lockAndFailStuck();
  return {{"summary", summary()}};
}

void jobManager::admit(const JobPtr& job) {
  const auto lock = lockAndFailStuck();
  const shared::SteadyTime now = limits_.now();
  // The timeout is capped at what is left of the clock's range, or the sum could overflow.
  // unfinished_ is ordered by this deadline and retire erases by it, so it must not change
  // afterwards.
  job->Deadline = now + std::min(job->Timeout, shared::SteadyTime::max() - now);
  jobs_.emplace(job->JobID, job);
  unfinished_.emplace(job->Deadline, job);
  ++counts_[std::to_underlying(job->Status)];
}

awaitable<void> jobManager::run(JobPtr job, Json params, shared::TransportSink notify) {
  if (!setRunning(*job)) co_return;
  // This timeout runs from the turn's start, the deadline from admission. With 600 s and a start 5
  // s late, a sweep after 600 s fails the job before the turn's own limit at 605 s; finish then
  // drops the outcome.
  std::optional<RPCResult> outcome = co_await shared::withTimeout(
      orchestrator_.Process("session.start", params, notify), job->Timeout);
  finish(job, std::move(outcome));
}

bool jobManager::setRunning(bridgeJob& job) {
  const std::lock_guard lock(mu_);
  if (job.finished()) return false;
  setStatus(job, JobStatus::Running);
  job.StartedAt = shared::systemNow();
  return true;
}

void jobManager::finish(const JobPtr& job, std::optional<RPCResult> outcome) {
  const std::lock_guard lock(mu_);
  if (job->finished()) return;
  if (!outcome) return retire(job, JobStatus::Failed, kTimedOut);
  if (!outcome->has_value()) return retire(job, JobStatus::Failed, outcome->error().Message);

  // The result is kept for a failed job too, so its record shows what the turn answered.
  const Json& result = job->Result = std::move(**outcome);
  if (shared::parseBool(shared::member(result, "success"))) {
    return retire(job, JobStatus::Completed, "");
  }
  retire(job, JobStatus::Failed,
         shared::firstNonEmptyString(result, {"error", "message", "unavailableMessage"}));
}

awaitable<void> jobManager::sendCallbacks(JobPtr job) {
  std::string body;
  Json card;
  {
    // Body and card are fixed under the lock before the sending starts, so the posted record shows
    // webhookTries 0 and webhookSent false.
    const std::lock_guard lock(mu_);
    if (isHttpURL(job->CallbackURL)) body = shared::writeJson(job->mapPayload());
    if (!job->Target.empty()) card = job->cardMessage();
  }
  if (!body.empty()) co_await sendWebhook(*job, std::move(body));
  if (!card.is_null()) co_await shared::withTimeout(invokeTool_(card), limits_.callback);
}

awaitable<void> jobManager::sendWebhook(bridgeJob& job, std::string body) {
  shared::net::ClientRequest request{.url = job.CallbackURL, .body = std::move(body)};
  request.headers.set("Content-Type", "application/json");
  for (int attempt = 1; attempt <= defaultWebhookMaxTries; ++attempt) {
    const bool sent = co_await deliver(webhooks_, request);
    {
      const std::lock_guard lock(mu_);
      job.WebhookTries = attempt;
      job.WebhookSent = sent;
    }
    if (sent) co_return;
    co_await shared::sleepFor(limits_.webhookRetryWait);
  }
}

std::unique_lock<std::mutex> jobManager::lockAndFailStuck() {
  const shared::SteadyTime now = limits_.now();
  std::unique_lock lock(mu_);
  // The earliest deadline comes first, so the loop can stop at the first that has not passed;
  // retire removes the entry, which moves the loop on.
  while (!unfinished_.empty() && unfinished_.begin()->first < now) {
    retire(unfinished_.begin()->second, JobStatus::Failed, kTimedOut);
  }
  return lock;
}

void jobManager::setStatus(bridgeJob& job, JobStatus status) {
  --counts_[std::to_underlying(job.Status)];
  ++counts_[std::to_underlying(status)];
  job.Status = status;
}

// `job` is taken by value because the sweep passes the set's own element, which the erase below
// destroys.
void jobManager::retire(JobPtr job, JobStatus status, std::string error) {
  setStatus(*job, status);
  job->Error = std::move(error);
  job->CompletedAt = shared::systemNow();
  unfinished_.erase({job->Deadline, job});
  finished_.push_back(job->JobID);
  // One id came in, so dropping one restores the limit. The find succeeds, as finished ids leave
  // jobs_ nowhere else.
  if (finished_.size() > limits_.maxFinishedJobs) {
    // The summary counts the jobs that `list` holds.
    const auto oldest = jobs_.find(finished_.front());
    --counts_[std::to_underlying(oldest->second->Status)];
    jobs_.erase(oldest);
    finished_.pop_front();
  }
  runtime_.spawn("job callbacks", sendCallbacks(std::move(job)));
}

Json jobManager::summary() const {
  Json counts;
  for (std::size_t status = 0; status < counts_.size(); ++status) {
    counts[nameOf(static_cast<JobStatus>(status))] = counts_[status];
  }
  return counts;
}

}  // namespace quillmesh::session::jobs
