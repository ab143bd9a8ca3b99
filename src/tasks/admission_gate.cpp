#include "tasks/admission_gate.h"

#include <deque>
#include <mutex>

#include "shared/text.h"

namespace quillmesh::tasks {

namespace {

using session::AdmissionRelease;

enum class WaiterStatus { Waiting, Admitted, Gone };

struct Waiter {
  WaiterStatus status = WaiterStatus::Waiting;  // guarded by State::mu
  shared::Event handedOver;
};

// -32002 "OPENCLAW_GATEWAY_BUSY: OpenClaw gateway is busy (<reason>)", with the code and the
// reason in its data; an empty reason is "queue_full".
shared::RPCError openClawGatewayBusyRPCError(std::string_view reason) {
  std::string why = shared::trim(reason);
  if (why.empty()) why = "queue_full";
  return {.Code = shared::rpc_code::kExecutionFailed,
          .Message = fmt::format("OPENCLAW_GATEWAY_BUSY: OpenClaw gateway is busy ({})", why),
          .Data = {{"code", "OPENCLAW_GATEWAY_BUSY"}, {"reason", why}}};
}

}  // namespace

// Every decision about a slot is taken under `mu`, so that a waiter that gives up at the moment a
// slot is handed to it either has the slot or has left the queue, never neither.
struct openClawGatewayAdmissionGate::State {
  explicit State(std::int64_t slots) : maxActive(slots) {}

  // Passes the slot to the first waiter, or frees it.
  void giveBack() {
    std::shared_ptr<Waiter> next;
    {
      const std::lock_guard lock(mu);
      if (waiting.empty()) {
        if (active > 0) --active;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
      next->status = WaiterStatus::Admitted;
    }
    next->handedOver.set();
  }

  static AdmissionRelease releaseOf(const std::shared_ptr<State>& state) {
    return AdmissionRelease([state] { state->giveBack(); });
  }

  void leaveQueue(const std::shared_ptr<Waiter>& waiter) {
    waiter->status = WaiterStatus::Gone;
    std::erase(waiting, waiter);
  }

  const std::int64_t maxActive;
  mutable std::mutex mu;
  std::int64_t active = 0;                     // slots held; guarded by mu
  std::deque<std::shared_ptr<Waiter>> waiting;  // in arrival order; guarded by mu
};

openClawGatewayAdmissionGate::openClawGatewayAdmissionGate(const AdmissionLimits& limits,
                                                           shared::Duration statusTick)
    : state_(std::make_shared<State>(limits.maxActive)), limits_(limits), statusTick_(statusTick) {}

openClawGatewayAdmissionGate::~openClawGatewayAdmissionGate() = default;

shared::awaitable<std::expected<AdmissionRelease, shared::RPCError>>
openClawGatewayAdmissionGate::acquire(const QueuedCallback& notifyQueued,
                                      const AdmittedCallback& notifyRunning) {
  const std::shared_ptr<State> state = state_;
  const auto waiter = std::make_shared<Waiter>();
  std::int64_t position = 0;
  std::int64_t active = 0;
  {
    const std::lock_guard lock(state->mu);
    if (state->active < state->maxActive) {
      active = ++state->active;
    } else if (std::cmp_greater_equal(state->waiting.size(), limits_.maxQueued)) {
      co_return std::unexpected(openClawGatewayBusyRPCError("queue_full"));
    } else {
      state->waiting.push_back(waiter);
      position = static_cast<std::int64_t>(state->waiting.size());
    }
  }
  if (position == 0) {
    if (notifyRunning) notifyRunning(active);
    co_return State::releaseOf(state);
  }

  if (notifyQueued) notifyQueued(position, position);
  const shared::SteadyTime joined = shared::steadyNow();
  const shared::SteadyTime deadline = joined + limits_.queueTimeout;
  shared::SteadyTime nextReport = joined + statusTick_;
  for (;;) {
    const shared::Duration wait = std::min(deadline, nextReport) - shared::steadyNow();
    try {
      co_await waiter->handedOver.waitFor(wait);
    } catch (...) {
      std::unique_lock lock(state->mu);
      const bool admitted = waiter->status == WaiterStatus::Admitted;
      if (!admitted) state->leaveQueue(waiter);
      lock.unlock();
      if (admitted) state->giveBack();
      throw;
    }

    std::int64_t queued = 0;
    {
      const std::lock_guard lock(state->mu);
      if (waiter->status == WaiterStatus::Admitted) {
        active = state->active;
        break;
      }
      if (shared::steadyNow() >= deadline) {
        state->leaveQueue(waiter);
        co_return std::unexpected(openClawGatewayBusyRPCError("queue_timeout"));
      }
      queued = static_cast<std::int64_t>(state->waiting.size());
    }
    if (shared::steadyNow() >= nextReport) {
      if (notifyQueued) notifyQueued(position, queued);
      nextReport += statusTick_;
    }
  }
  if (notifyRunning) notifyRunning(active);
  co_return State::releaseOf(state);
}

std::int64_t openClawGatewayAdmissionGate::active() const {
  const std::lock_guard lock(state_->mu);
  return state_->active;
}

std::int64_t openClawGatewayAdmissionGate::queuedCount() const {
  const std::lock_guard lock(state_->mu);
  return static_cast<std::int64_t>(state_->waiting.size());
}

}  // namespace quillmesh::tasks
