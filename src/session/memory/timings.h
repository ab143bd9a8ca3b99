#pragma once

#include <chrono>

#include "shared/clock.h"

namespace quillmesh::session::memory {

// How long the finding that a working directory has no notes at all is trusted before the files
// are looked for again.
inline constexpr std::chrono::seconds kMissingNotesRecheck{1};

// Gathered so that tests can shrink them and move the clock.
struct Timings {
  shared::Duration missingRecheck = kMissingNotesRecheck;
  shared::SteadyClock now = shared::steadyNow;
};

}  // namespace quillmesh::session::memory
