#include "shared/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

void Event::set() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    const std::lock_guard lock(mu_);
    set_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) {
    const auto strand = waiter->timer.get_executor();
    asio::post(strand, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
  }
}

bool Event::isSet() const {
  const std::lock_guard lock(mu_);
  return set_;
}

awaitable<bool> Event::sleep(Duration limit) {
  if (isSet()) co_return true;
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

awaitable<void> Event::wait() { co_await waitFor(Duration::max()); }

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
