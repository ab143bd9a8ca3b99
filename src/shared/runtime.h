#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "shared/async.h"

namespace quillmesh::shared {

// Refers to a spawned coroutine; dropping the handle leaves it running.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the coroutine to unwind at its current or next wait. Thread-safe; does not wait.
  void cancel() const;

 private:
  friend class Runtime;
  struct Task;
  explicit TaskHandle(std::weak_ptr<Task> task) : task_(std::move(task)) {}

  std::weak_ptr<Task> task_;
};

// The I/O threads, the threads for blocking work, and every coroutine that runs on them.
//
// Each I/O thread runs an event loop of its own, so that what one connection does never waits for a
// lock or a wake-up of another thread. An executor of the runtime therefore runs one handler at a
// time, as a strand does; work that is shared between threads goes through thread-safe calls (post,
// Event, a mutex held for plain data).
//
// Order of teardown: call stop(), then destroy the objects that coroutines used, then the Runtime.
// A coroutine may therefore hold plain references to objects that live until stop().
class Runtime {
 public:
  // Starts `ioThreads` threads; 0 means one per core.
  explicit Runtime(unsigned ioThreads = 0);
  ~Runtime();

  // Starts `work`, never in place: on the caller's I/O thread when called on one, so that a
  // connection and what it starts stay together, else on the next I/O thread in turn. An exception
  // that escapes it is logged under `name`, which must be a literal. After stop() the work is
  // dropped. Thread-safe.
  //
  // `work` keeps only its arguments alive: pass what it needs by value, and never spawn a capturing
  // lambda's coroutine, whose captures die with the lambda.
  TaskHandle spawn(const char* name, awaitable<void> work);

  // The same on a given executor, for work that shares unguarded state with another coroutine.
  TaskHandle spawnOn(const boost::asio::any_io_executor& executor, const char* name,
                     awaitable<void> work);

  // Runs a blocking call off the I/O threads and gives its result. Cancellation waits for the call,
  // so `call` may (and, for g++ 12, should) capture by reference.
  template <typename F>
  awaitable<std::invoke_result_t<F&>> blocking(F call) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      const std::function<void()> job = std::ref(call);
      co_await offload(job);
    } else {
      std::optional<std::invoke_result_t<F&>> out;
      const std::function<void()> job = [&] { out.emplace(call()); };
      co_await offload(job);
      co_return std::move(*out);
    }
  }

  // For a call that works through `bytes` of data: runs it in place when that is little, and as
  // blocking() does when it would hold up the other streams of an I/O thread for milliseconds.
  template <typename F>
  awaitable<std::invoke_result_t<F&>> blockingIfLarge(std::size_t bytes, F call) {
    if (!isLarge(bytes)) co_return call();
    co_return co_await blocking(call);
  }

  // Whether blockingIfLarge() would send work through `bytes` off the I/O thread; callers that
  // await nothing for less keep the cost of a coroutine off their path.
  static constexpr bool isLarge(std::size_t bytes) {
    constexpr std::size_t kMaxInlineBytes = 256 << 10;
    return bytes > kMaxInlineBytes;
  }

  // Runs a blocking call off the I/O threads without waiting for it.
  void postBlocking(std::function<void()> call);

  // Runs `work` and blocks until it has ended; its exception is rethrown. For main and tests: never
  // call it on an I/O thread.
  void blockOn(awaitable<void> work);
  template <typename T>
  T blockOn(awaitable<T> work) {
    std::optional<T> out;
    blockOn(detail::storeResult(std::move(work), out));
    return std::move(*out);
  }

  // Cancels every coroutine, waits until all have unwound and joins the threads. Idempotent; never
  // call it on an I/O thread.
  void stop();

  // The executor of the next I/O thread in turn, for an object that serves callers on every thread
  // (a listener, a connection): its handlers run one at a time. Threads kept by keepExecutor() are
  // passed by while any other is not.
  boost::asio::any_io_executor nextExecutor();

  // An I/O thread kept for an object that does the work of many callers (the bridge's own gateway
  // session, which writes and reads the frames of all of them), so that nextExecutor() deals it
  // nothing else while the returned value lives. Takes the thread kept for the fewest such objects.
  // With fewer than kMinThreadsToKeep threads it keeps none: the connections would lose too much.
  class KeptExecutor {
   public:
    KeptExecutor(KeptExecutor&& other) noexcept
        : executor_(other.executor_), keeps_(std::exchange(other.keeps_, nullptr)) {}
    KeptExecutor& operator=(KeptExecutor&&) = delete;
    ~KeptExecutor();
    const boost::asio::any_io_executor& executor() const { return executor_; }

   private:
    friend class Runtime;
    KeptExecutor(boost::asio::any_io_executor executor, std::atomic<unsigned>* keeps)
        : executor_(std::move(executor)), keeps_(keeps) {}

    boost::asio::any_io_executor executor_;
    std::atomic<unsigned>* keeps_;  // of the thread's worker, which outlives every holder
  };
  KeptExecutor keepExecutor();
  // Like nextExecutor(), in the same form as keepExecutor()'s, keeping nothing.
  KeptExecutor unkeptExecutor();
  static constexpr std::size_t kMinThreadsToKeep = 3;

  // The caller's own I/O thread when it runs on one of this runtime's, else the next in turn.
  boost::asio::any_io_executor localExecutor();

  // The executor of each I/O thread, in a fixed order, for state kept apart for each of them.
  std::vector<boost::asio::any_io_executor> ioExecutors() const;

 private:
  struct Impl;

  awaitable<void> offload(const std::function<void()>& job);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmesh::shared
