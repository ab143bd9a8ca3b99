/*
 * Builds a background job from loosely filled params and turns it into what others see: the params
 * of its turn, its record and its chat card. The constructor settles the fixed fields once, with
 * fallbacks for missing ones. mapPayload and cardMessage also read the changing fields, so their
 * caller must hold the manager's lock; turnParams reads fixed ones alone.
 */
#include "session/jobs/job.h"

#include "session/jobs/limits.h"
#include "shared/args.h"

namespace quillmesh::session::jobs {
namespace {

using shared::firstNonEmptyString;
using shared::Json;
using shared::member;
using shared::StringArg;
using std::chrono::milliseconds;

std::string providerOf(const Json& params) {
  const std::string id = firstNonEmptyString(params, {"providerId", "agent", "provider"});
  return id.empty() ? StringArg(member(params, "routing"), "explicitProviderId") : id;
}

shared::Duration timeoutOf(const Json& params) {
  constexpr auto kLongest = std::chrono::floor<milliseconds>(shared::Duration::max());
  // Asked times that are not positive or exceed kLongest get the default of 600 seconds; they are
  // not clamped. The bound is floored to whole milliseconds, so that whatever passes converts to
  // Duration without overflow.
  const milliseconds asked(shared::parsePositiveInt(member(params, "timeoutMs")));
  return asked.count() > 0 && asked <= kLongest ? asked : defaultJobTimeout;
}

std::int64_t millisBetween(shared::SystemTime from, shared::SystemTime to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

std::string markdownCard(const bridgeJob& job) {
  // A result's own text wins over the error, even for a failed job; with neither, the card is the
  // heading alone.
  std::string text = firstNonEmptyString(job.Result, {"summary", "output", "message"});
  if (text.empty()) text = job.Error;
  return fmt::format("### QuillMesh job {}: {}{}{}", job.JobID, nameOf(job.Status),
                     text.empty() ? "" : "\n\n", text);
}

}  // namespace

std::string_view nameOf(JobStatus status) {
  // In the order of JobStatus, whose value is the index.
  constexpr std::string_view kNames[] = {"pending", "running", "completed", "failed"};
  return kNames[std::to_underlying(status)];
}

// JobID is declared before SessionID and ThreadID and so is set first; both fall back to it.
bridgeJob::bridgeJob(const Json& params)
    : JobID(shared::uniqueID("job-")),
      SessionID(StringArg(params, "sessionId", JobID)),
      ThreadID(StringArg(params, "threadId", JobID)),
      ProviderID(providerOf(params)),
      CreatedAt(shared::systemNow()),
      Timeout(timeoutOf(params)),
      CallbackURL(firstNonEmptyString(params, {"callbackUrl", "webhookUrl"})),
      Target(firstNonEmptyString(params, {"target", "discordTarget"})),
      Channel(StringArg(params, "channel", "discord")),
      AccountID(StringArg(params, "accountId")) {}

Json bridgeJob::turnParams(Json params) const {
  params["sessionId"] = SessionID;
  params["threadId"] = ThreadID;
  params["taskPrompt"] = firstNonEmptyString(params, {"taskPrompt", "prompt"});
  params["workingDirectory"] = firstNonEmptyString(params, {"workingDirectory", "cwd"});
  // A known provider replaces the whole routing that was sent; otherwise the routing stays
  // untouched.
  if (!ProviderID.empty()) {
    params["routing"] = {{"routingMode", "explicit"},
                         {"explicitExecutionTarget", "singleAgent"},
                         {"explicitProviderId", ProviderID}};
  }
  return params;
}

Json bridgeJob::mapPayload() const {
  Json record = {{"jobId", JobID},
                 {"status", nameOf(Status)},
                 {"sessionId", SessionID},
                 {"threadId", ThreadID},
                 {"providerId", ProviderID},
                 {"createdAt", shared::formatRFC3339Nano(CreatedAt)},
                 {"webhookSent", WebhookSent},
                 {"webhookTries", WebhookTries}};
  if (StartedAt) {
    record["startedAt"] = shared::formatRFC3339Nano(*StartedAt);
    record["elapsedMs"] = millisBetween(*StartedAt, shared::systemNow());
  }
  if (CompletedAt) {
    record["completedAt"] = shared::formatRFC3339Nano(*CompletedAt);
    // Counted from creation, so time spent waiting is included: created at 0 s, started at 2 s and
    // completed at 5 s gives 5000.
    record["durationMs"] = millisBetween(CreatedAt, *CompletedAt);
  }
  if (!Result.is_null()) record["result"] = Result;
  if (!Error.empty()) record["error"] = Error;
  return record;
}

Json bridgeJob::cardMessage() const {
  return {{"tool", "message"},
          {"action", "send"},
          {"channel", Channel},
          {"accountId", AccountID},
          {"args", {{"channel", Channel}, {"target", Target}, {"message", markdownCard(*this)}}}};
}

}  // namespace quillmesh::session::jobs
