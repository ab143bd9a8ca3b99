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

  // Kills the process, if it runs, and waits a short while for its end.
  void Stop();

  bool IsRunning() const;

 private:
  const Host& host_;
  std::shared_ptr<shared::Process> cmd_;  // shared with the coroutine that logs its end
};

}  // namespace quillmesh::desktop
