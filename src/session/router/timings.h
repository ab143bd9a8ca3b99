#pragma once

#include <chrono>

#include "shared/clock.h"

namespace quillmesh::session::router {

inline constexpr std::chrono::seconds kClassifierTimeout{45};
inline constexpr std::chrono::seconds kSkillCommandTimeout{45};

// How long a routing decision waits for others, gathered so that tests can shrink it.
struct Timings {
  shared::Duration classifier = kClassifierTimeout;
  shared::Duration skillCommand = kSkillCommandTimeout;
};

}  // namespace quillmesh::session::router
