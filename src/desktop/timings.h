#pragma once

#include <chrono>

#include "shared/clock.h"

namespace quillmesh::desktop {

// The desktop's fixed durations, gathered so that tests can change them.
struct Timings {
  shared::Duration iceGathering = std::chrono::seconds(15);
  shared::Duration stunLookup = std::chrono::seconds(3);
  shared::Duration displayQuery = std::chrono::seconds(5);
  shared::Duration childExit = std::chrono::seconds(2);
  // A capture process that ends this soon after its start has failed, and its session with it.
  shared::Duration captureStartup = std::chrono::seconds(1);
  shared::Duration pointerTick = std::chrono::milliseconds(16);
};

}  // namespace quillmesh::desktop
