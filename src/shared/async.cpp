#include "shared/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

namespace quillmesh::shared {
namespace {

namespace asio = boost::asio;

// Ends without throwing when it is cancelled: the loser of every race ends that way, and an
// exception costs more than the rest of the race.
awaitable<void> expiry(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// `||` takes a branch that throws for one that has not finished, so the exception is carried out.
awaitable<void> settle(awaitable<void> op, std::exception_ptr& thrown, bool& finished) {
  try {
    co_await std::move(op);
    finished = true;
  } catch (...) {
    thrown = std::current_exception();
  }
}

// Every co_await checks for cancellation before it starts.
awaitable<void> throwIfCancelled() { co_return; }

// Runs `op` until it ends or `rival` does; whether `op` finished.
awaitable<bool> race(awaitable<void> op, awaitable<void> rival) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr thrown;
  bool finished = false;
  const auto winner = co_await (settle(std::move(op), thrown, finished) || std::move(rival));
  if (finished) co_return true;
  co_await throwIfCancelled();
  if (winner.index() == 0) std::rethrow_exception(thrown);
  co_return false;
}

}  // namespace

bool isCancellation(const std::exception& thrown) {
  const auto* error = dynamic_cast<const boost::system::system_error*>(&thrown);
  return error != nullptr && error->code() == asio::error::operation_aborted;
}

awaitable<void> sleepFor(Duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadlineAfter(wait));
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<bool> withTimeout(awaitable<void> op, Duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadlineAfter(limit));
  co_return co_await race(std::move(op), expiry(timer));
}

// A waiter sleeps on a timer of its own strand; waking it is cancelling that timer.
struct Event::Waiter {
  asio::steady_timer timer;
};

// A waiter without a limit, which lives in the frame of its wait. Whoever unlinks it from the
// event, under the event's lock, resumes it: set(), or the cancellation of the wait.
struct Event::Sleeper {
  Event* event = nullptr;
  Sleeper* next = nullptr;  // guarded by the event's lock, as are the two below
  Sleeper* previous = nullptr;
  bool linked = false;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  std::move_only_function<void(boost::system::error_code)> resume;

  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  // Only a frame destroyed without being resumed still has a place in the event.
  ~Sleeper() {
    if (event == nullptr) return;
    const std::lock_guard lock(event->mu_);
    if (linked) event->unlinkLocked(*this);
  }

  // On the sleeper's executor; the frame may be gone once the wait has been resumed.
  void finish(boost::system::error_code error) {
    slot.clear();
    auto resumeWait = std::move(resume);
    resumeWait(error);
  }
};

void Event::unlinkLocked(Sleeper& sleeper) {
  if (sleeper.previous != nullptr) {
    sleeper.previous->next = sleeper.next;
  } else {
    sleepers_ = sleeper.next;
  }
  if (sleeper.next != nullptr) sleeper.next->previous = sleeper.previous;
  sleeper.linked = false;
}

void Event::set() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  Sleeper* sleepers = nullptr;
  {
    const std::lock_guard lock(mu_);
    set_ = true;
    waiters.swap(waiters_);
    sleepers = std::exchange(sleepers_, nullptr);
    for (Sleeper* sleeper = sleepers; sleeper != nullptr; sleeper = sleeper->next) {
      sleeper->linked = false;
    }
  }
  // A sleeper may be gone as soon as its resumption has been posted.
  while (sleepers != nullptr) {
    Sleeper* const sleeper = std::exchange(sleepers, sleepers->next);
    asio::post(sleeper->executor, [sleeper] { sleeper->finish({}); });
  }
  for (auto& waiter : waiters) {
    const auto strand = waiter->timer.get_executor();
    asio::post(strand, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
  }
}

awaitable<bool> Event::sleepUntilSet() {
  Sleeper sleeper;
  const auto start = [&](auto handler) {
    sleeper.executor = asio::get_associated_executor(handler);
    const asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mu_);
    if (set_) {
      lock.unlock();
      asio::post(sleeper.executor, [handler = std::move(handler)]() mutable { handler({}); });
      return;
    }
    sleeper.event = this;
    sleeper.resume = std::move(handler);
    sleeper.next = sleepers_;
    if (sleepers_ != nullptr) sleepers_->previous = &sleeper;
    sleepers_ = &sleeper;
    sleeper.linked = true;
    lock.unlock();

    // Cancellation comes on the sleeper's own executor, so not before this returns.
    if (!slot.is_connected()) return;
    sleeper.slot = slot;
    sleeper.slot.assign([this, &sleeper](asio::cancellation_type) {
      {
        const std::lock_guard lock(mu_);
        if (!sleeper.linked) return;
        unlinkLocked(sleeper);
      }
      asio::post(sleeper.executor, [&sleeper] { sleeper.finish(asio::error::operation_aborted); });
    });
  };
  boost::system::error_code ignored;
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  co_return isSet();
}

bool Event::isSet() const {
  const std::lock_guard lock(mu_);
  return set_;
}

awaitable<bool> Event::sleep(Duration limit) {
  if (isSet()) co_return true;
  if (limit == Duration::max()) co_return co_await sleepUntilSet();
  const auto strand = co_await asio::this_coro::executor;
  const auto waiter = std::make_shared<Waiter>(asio::steady_timer(strand, deadlineAfter(limit)));
  {
    const std::lock_guard lock(mu_);
    if (set_) co_return true;
    waiters_.push_back(waiter);
  }
  const Defer forget([&] {
    const std::lock_guard lock(mu_);
    std::erase(waiters_, waiter);
  });
  co_await expiry(waiter->timer);
  co_return isSet();
}

awaitable<bool> Event::waitFor(Duration limit) {
  const bool set = co_await sleep(limit);
  if (!set) co_await throwIfCancelled();
  co_return set;
}

awaitable<void> Event::wait() {
  if (isSet()) co_return;
  const bool set = co_await sleepUntilSet();
  if (!set) throw boost::system::system_error(asio::error::operation_aborted);
}

awaitable<bool> runUntil(awaitable<void> op, Event& stop) {
  const auto stopped = [](Event& event) -> awaitable<void> {
    co_await event.sleep(Duration::max());
  };
  return race(std::move(op), stopped(stop));
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  Event turn;
  {
    const std::lock_guard lock(mu_);
    if (!std::exchange(locked_, true)) co_return Guard(this);
    waiting_.push_back(&turn);
  }
  try {
    co_await turn.wait();
  } catch (...) {
    // Cancelled: leave the queue, or pass on the lock if it has just been handed over.
    std::unique_lock lock(mu_);
    const bool handedOver = std::erase(waiting_, &turn) == 0;
    lock.unlock();
    if (handedOver) unlock();
    throw;
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  const std::lock_guard lock(mu_);
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  waiting_.front()->set();
  waiting_.pop_front();
}

}  // namespace quillmesh::shared
