// Waiting in coroutines.
//
// Every coroutine runs on one I/O thread's event loop (Runtime::spawn). Cancellation - by
// withTimeout, a TaskHandle or shutdown - makes the wait in progress, and every later one, throw;
// the exception unwinds to whoever cancelled. So clean up in destructors (see Defer), and never
// swallow exceptions around a co_await.
//
// g++ 12 miscompiles temporaries inside a co_await expression: aggregates and lambdas that own
// memory are destroyed twice, braced lists do not compile, and both arms of ?: && || may run. Put
// such values in a named variable first, and keep a co_await out of those operators. Each such
// variable carries the line "// g++ 12: named, not a temporary in the co_await (shared/async.h)."
// so that a tidy-up leaves it be; scripts/check-structure refuses the shapes themselves.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// After <utility>, which Boost 1.81's awaitable.hpp needs and does not include.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "shared/clock.h"

namespace quillmesh::shared {

using boost::asio::awaitable;

// An operation whose value is already known, for a function that returns an awaitable without
// being a coroutine itself: a wait that goes through it then holds no frame of it.
template <typename T>
awaitable<T> ready(T value) {
  co_return value;
}

// Runs a function when the scope ends.
template <typename F>
class Defer {
 public:
  explicit Defer(F action) : action_(std::move(action)) {}
  ~Defer() { action_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F action_;
};

// Whether an exception is a cancellation on its way out, which a handler must rethrow.
bool isCancellation(const std::exception& thrown);

awaitable<void> sleepFor(Duration wait);

// Runs `op`, cancelling it after `limit`; returns once it has ended, false when it was cancelled.
awaitable<bool> withTimeout(awaitable<void> op, Duration limit);

namespace detail {
template <typename T>
awaitable<void> storeResult(awaitable<T> op, std::optional<T>& out) {
  T value = co_await std::move(op);
  out.emplace(std::move(value));
}
}  // namespace detail

// The same for an operation with a value; none when it was cancelled.
template <typename T>
awaitable<std::optional<T>> withTimeout(awaitable<T> op, Duration limit) {
  std::optional<T> out;
  co_await withTimeout(detail::storeResult(std::move(op), out), limit);
  co_return out;
}

// A flag that is set once, from any thread, and that any number of coroutines wait for. It must
// outlive its waiters.
class Event {
 public:
  // Never blocks and never resumes a waiter in place. A waiter may destroy the event as soon as it
  // has seen it set.
  void set();
  bool isSet() const;

  awaitable<void> wait();
  // False when `limit` passed first.
  awaitable<bool> waitFor(Duration limit);

 private:
  friend awaitable<bool> runUntil(awaitable<void> op, Event& stop);
  template <typename T>
  friend class OneShot;
  struct Waiter;
  struct Sleeper;

  // waitFor, but a cancelled wait returns false instead of throwing.
  awaitable<bool> sleep(Duration limit);
  // The same without a limit, which needs no timer: set() resumes the sleeper itself.
  awaitable<bool> sleepUntilSet();
  void unlinkLocked(Sleeper& sleeper);

  mutable std::mutex mu_;
  bool set_ = false;                              // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> waiters_;  // with a limit; guarded by mu_
  Sleeper* sleepers_ = nullptr;                   // without one, in their frames; guarded by mu_
};

// Runs `op`, cancelling it when `stop` is set; false when it was cancelled.
awaitable<bool> runUntil(awaitable<void> op, Event& stop);

// The same for an operation with a value; none when it was cancelled.
template <typename T>
awaitable<std::optional<T>> runUntil(awaitable<T> op, Event& stop) {
  std::optional<T> out;
  co_await runUntil(detail::storeResult(std::move(op), out), stop);
  co_return out;
}

// Hands one value from any thread to one waiting coroutine.
template <typename T>
class OneShot {
 public:
  // The first value wins; later ones are dropped. Never blocks.
  void set(T value) {
    if (claimed_.exchange(true)) return;
    value_.emplace(std::move(value));
    ready_.set();
  }

  awaitable<T> wait() {
    // Through the event's sleep rather than its wait, which would be one more frame held.
    if (!ready_.isSet()) {
      const bool set = co_await ready_.sleepUntilSet();
      if (!set) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return std::move(*value_);
  }

  // None when `limit` passed first.
  awaitable<std::optional<T>> waitFor(Duration limit) {
    const bool ready = co_await ready_.waitFor(limit);
    if (!ready) co_return std::nullopt;
    co_return std::move(value_);
  }

 private:
  std::atomic<bool> claimed_ = false;
  std::optional<T> value_;
  Event ready_;
};

// A first-come, first-served lock that may be held across co_await.
class AsyncMutex {
 public:
  struct Unlock {
    void operator()(AsyncMutex* mutex) const { mutex->unlock(); }
  };
  // Holds the lock until it is destroyed or reset.
  using Guard = std::unique_ptr<AsyncMutex, Unlock>;

  awaitable<Guard> lock();

 private:
  void unlock();

  std::mutex mu_;
  bool locked_ = false;         // guarded by mu_
  std::deque<Event*> waiting_;  // guarded by mu_
};

}  // namespace quillmesh::shared
