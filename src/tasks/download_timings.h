#pragma once

#include <chrono>

#include "shared/clock.h"

namespace quillmesh::tasks {

inline constexpr std::chrono::seconds kArtifactReadTimeout{60};
inline constexpr std::chrono::milliseconds kArtifactReadRetryPause{250};

// The fixed durations of artifact downloads, and their clock, so that tests can change them.
struct DownloadTimings {
  shared::Duration readAttempt = kArtifactReadTimeout;
  shared::Duration retryPause = kArtifactReadRetryPause;  // times the number of the failed attempt
  shared::SystemClock now = shared::systemNow;            // for the expiry of links
};

}  // namespace quillmesh::tasks
