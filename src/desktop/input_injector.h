#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/display.h"
#include "desktop/input_event.h"
#include "shared/process.h"

namespace quillmesh::desktop {

// Replays input events on a display through one `xdotool -` process. Thread-safe.
//
// A worker coroutine writes the latest pointer move once per tick and replaces a process that has
// failed. It keeps the injector alive until Close().
class XdotoolInjector : public std::enable_shared_from_this<XdotoolInjector> {
 public:
  XdotoolInjector(const Host& host, std::string display);

  // Measures the screen and starts the process and the worker. Call it once.
  awaitable<shared::Result<>> Start();

  // Never blocks. When the process has failed, that failure is returned, and the event and those
  // after it go to the process that replaces it.
  shared::Result<> Inject(const InputEvent& event);

  // Releases the keys and buttons that are still down and ends the process. Blocking; idempotent.
  void Close();

  // None while the screen could not be measured.
  std::optional<Geometry> screen() const;

 private:
  enum class State { Stopped, Running, Restarting };
  using Process = std::unique_ptr<shared::Process>;

  static awaitable<void> mouseMoveWorker(std::shared_ptr<XdotoolInjector> self);
  awaitable<shared::Result<Process>> measureAndLaunch();
  shared::Result<Process> launch() const;
  // Whether a restart is due.
  bool tick();
  void finishRestart(shared::Result<Process> process);
  bool finish(Process process, const std::vector<std::string>& lines) const;

  // Called with mu_ held.
  shared::Result<> press(std::string_view device, std::string_view name, bool down);
  shared::Result<> write(std::string line);
  void flushMove();

  const Host& host_;
  const std::string display_;

  mutable std::mutex mu_;  // guards all below
  State state_ = State::Stopped;
  Process cmd_;  // only while running
  shared::TaskHandle worker_;
  std::optional<Geometry> screen_;
  std::optional<InputEvent> pendingMove_;
  std::vector<std::string> unsent_;    // the lines that wait for a restart
  std::vector<std::string> releases_;  // a line for each key and button that is down
};

}  // namespace quillmesh::desktop
