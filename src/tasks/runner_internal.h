// What the parts of GatewayTaskRunner share. Private to this folder.
#pragma once

#include "tasks/runner.h"

namespace quillmesh::tasks {

// Whether the task may write the session's own state: it is the session's task, and the session's
// current turn is the task's. Call it with the session's lock held.
inline bool ownsSessionState(const session::Session& session,
                             const session::OpenClawTaskRecord& record) {
  return session.openClaw.get() == &record && session.task.TurnID == record.TurnID;
}

// The session's current task for a gateway task record, running as of `now`.
session::QueuedTask gatewayQueuedTask(const session::OpenClawTaskRecord& record,
                                      shared::SystemTime now);

}  // namespace quillmesh::tasks
