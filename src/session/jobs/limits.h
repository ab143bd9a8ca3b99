#pragma once

#include <chrono>

#include "shared/clock.h"

namespace quillmesh::session::jobs {

inline constexpr std::chrono::seconds defaultJobTimeout{600};
inline constexpr std::chrono::seconds defaultWebhookRetryWait{2};

// Gathered so that tests can shrink them.
struct JobLimits {
  shared::Duration webhookRetryWait = defaultWebhookRetryWait;
  // For each webhook attempt, and for the message card.
  shared::Duration callback = std::chrono::seconds(30);
  // By which the sweep measures a job's age.
  shared::SteadyClock now = shared::steadyNow;
  // Of more finished jobs the oldest are forgotten, by the summary too.
  std::size_t maxFinishedJobs = 10'000;
};

}  // namespace quillmesh::session::jobs
