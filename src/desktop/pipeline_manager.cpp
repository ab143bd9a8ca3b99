#include "desktop/pipeline_manager.h"

#include <fmt/ranges.h>

#include "shared/log.h"

namespace quillmesh::desktop {
namespace {

using shared::fail;
using shared::Result;

awaitable<void> watchExit(std::shared_ptr<shared::Process> process) {
  const Result<> outcome = co_await process->wait();
  if (outcome) {
    shared::logLine("Capture pipeline stopped cleanly");
  } else {
    shared::logf("Capture pipeline exited with error: {}", outcome.error().message);
  }
}

}  // namespace

Result<> PipelineManager::Start(PipelineConfig config) {
  if (IsRunning()) return fail("pipeline is already running");
  if (config.Display.empty()) config.Display = host_.env.EnvOrDefault("DISPLAY", kFallbackDisplay);
  Result<shared::Command> command = resolvePipeline(config, host_.env);
  if (!command) return fail("failed to resolve pipeline command: {}", command.error().message);
  command->env = desktopCommandEnv(host_.env, config.Display);
  command->out = command->err = shared::Stdio::Log;

  shared::logf("Starting capture pipeline: {} {}", command->program, fmt::join(command->args, " "));
  auto process = shared::Process::start(*command);
  if (!process) return fail("failed to start pipeline process: {}", process.error().message);
  cmd_ = std::move(*process);
  started_ = shared::steadyNow();
  host_.runtime.spawn("capture watcher", watchExit(cmd_));
  return {};
}

Result<> PipelineManager::Confirm(shared::Duration window) {
  if (!cmd_) return {};
  const shared::Duration left = started_ + window - shared::steadyNow();
  if (!cmd_->endsWithin(std::max(left, shared::Duration::zero()))) return {};
  const Result<> ended = cmd_->tryReap().exit;
  return fail("the capture process ended: {}", ended ? "exit status 0" : ended.error().message);
}

void PipelineManager::Stop() {
  if (!IsRunning()) return;
  shared::logLine("Stopping capture pipeline...");
  cmd_->kill();
  cmd_->endsWithin(host_.timings.childExit);
  cmd_.reset();
}

bool PipelineManager::IsRunning() const {
  return cmd_ && !cmd_->endsWithin(shared::Duration::zero());
}

}  // namespace quillmesh::desktop
