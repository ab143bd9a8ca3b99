#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/clock.h"
#include "shared/json.h"

namespace quillmesh::session::jobs {

enum class JobStatus { Pending, Running, Completed, Failed };

std::string_view nameOf(JobStatus status);

// One background job. The params of its turn are not part of it: they end with the turn.
struct bridgeJob {
  // A pending job with a new id. Nothing in `params` is required, and nothing is refused.
  explicit bridgeJob(const shared::Json& params);

  // The submission's params as those of the job's `session.start`.
  shared::Json turnParams(shared::Json params) const;

  // The record as clients and webhook receivers see it.
  shared::Json mapPayload() const;

  // The params of the tool call that posts the job's outcome to its chat target.
  shared::Json cardMessage() const;

  bool finished() const { return CompletedAt.has_value(); }

  const std::string JobID;
  const std::string SessionID;
  const std::string ThreadID;
  const std::string ProviderID;  // empty when routing chooses
  const shared::SystemTime CreatedAt;
  const shared::Duration Timeout;
  const std::string CallbackURL;  // empty for no webhook
  const std::string Target;       // empty for no message card
  const std::string Channel;
  const std::string AccountID;

  // Guarded by the lock of the job's manager.
  shared::SteadyTime Deadline;
  JobStatus Status = JobStatus::Pending;
  shared::Json Result;  // null until the turn has given one
  std::string Error;
  std::optional<shared::SystemTime> StartedAt;
  std::optional<shared::SystemTime> CompletedAt;
  int WebhookTries = 0;
  bool WebhookSent = false;
};

}  // namespace quillmesh::session::jobs
