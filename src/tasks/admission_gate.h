// How many OpenClaw gateway tasks run at once, and how many wait for a turn.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "session/openclaw_task.h"
#include "shared/async.h"
#include "shared/rpc.h"
#include "tasks/settings.h"

namespace quillmesh::tasks {

// A counting gate with a bounded queue in arrival order. Waiters wait asynchronously and hold no
// thread. Thread-safe; releases may outlive the gate.
class openClawGatewayAdmissionGate {
 public:
  using QueuedCallback = std::function<void(std::int64_t position, std::int64_t queued)>;
  using AdmittedCallback = std::function<void(std::int64_t active)>;

  // `statusTick` is how often a waiter hears of its place again.
  openClawGatewayAdmissionGate(const AdmissionLimits& limits, shared::Duration statusTick);
  ~openClawGatewayAdmissionGate();

  // Admits at once while a slot is free; otherwise joins the queue, reporting its place through
  // `notifyQueued` on joining and every tick, until a slot is handed to it or the queue wait ends.
  // Refuses with the busy error ("queue_full", "queue_timeout"). A cancelled wait leaves the queue
  // and rethrows; a slot handed over at that moment is passed on, never lost. The callbacks may be
  // empty and run on the caller's coroutine, never under the gate's lock.
  shared::awaitable<std::expected<session::AdmissionRelease, shared::RPCError>> acquire(
      const QueuedCallback& notifyQueued, const AdmittedCallback& notifyRunning);

  std::int64_t active() const;
  std::int64_t queuedCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  const AdmissionLimits limits_;
  const shared::Duration statusTick_;
};

}  // namespace quillmesh::tasks
