// How a gateway task is classed, and what clients see of it: the running result, its progress and
// the snapshot of its session. Those that take a session need its lock held.
#pragma once

#include <cstdint>
#include <string>

#include "session/session_record.h"
#include "shared/json.h"

namespace quillmesh::tasks {

inline constexpr std::int64_t openClawShortTaskMinutes = 10;
inline constexpr std::int64_t openClawLongTaskMinutes = 30;
inline constexpr std::int64_t openClawComplexTaskMinutes = 60;

struct RuntimePolicy {
  std::string taskLoadClass;  // "short_task", "long_task" or "complex_chain_task"
  std::int64_t runtimeBudgetMinutes = 0;
};

RuntimePolicy openClawTaskRuntimePolicy(const shared::Json& params, const shared::Json& chatParams,
                                        const session::openClawArtifactContract& contract);

// The result of a task that still runs; only success, status and mode without a record.
shared::Json openClawRunningTaskResult(const session::OpenClawTaskRecord* record,
                                       shared::SteadyTime now);

// The picture of the session's task, its last result and its files.
shared::Json openClawSessionSnapshotLocked(const session::Session& session, shared::SteadyTime now);

}  // namespace quillmesh::tasks
