#pragma once

#include <memory>

#include "desktop/capture_command.h"

namespace quillmesh::desktop {

// Runs one session's capture process. One that dies is logged and not restarted.
//
// Every call may block, and none may overlap another: the service makes them under its lock.
class PipelineManager {
 public:
  explicit PipelineManager(const Host& host) : host_(host) {}

  shared::Result<> Start(PipelineConfig config);

  // Waits until the process has run for `window` since its start, and fails with the way it ended
  // when it has ended by then: a tool that refuses its arguments or its display ends at once.
  // Succeeds when nothing was started.
  shared::Result<> Confirm(shared::Duration window);

  // Kills the process, if it runs, and waits a short while for its end.
  void Stop();

  bool IsRunning() const;

 private:
  const Host& host_;
  std::shared_ptr<shared::Process> cmd_;  // shared with the coroutine that logs its end
  shared::SteadyTime started_;
};

}  // namespace quillmesh::desktop
