/*
 * Exercises the coroutine helpers and the runtime on real threads: time limits, events, the async
 * mutex, cancelling tasks, blocking calls and the dealing of executors. Cancelled work must be
 * unwound and not just abandoned, so the helper coroutines count on the way out and the tests
 * check that count. Short waits are meant to pass, while those of an hour or more end only by
 * cancellation.
 */
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "shared/runtime.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

using namespace shared;

awaitable<int> answerAfter(Duration wait, std::atomic<int>& unwound) {
  // Runs however the coroutine ends, by its value or by cancellation.
  const Defer count([&] { ++unwound; });
  co_await sleepFor(wait);
  co_return 42;
}

awaitable<void> waitForever(std::atomic<int>& started, std::atomic<int>& unwound) {
  // Counted before the wait, so a task that never ran can be told from one that was cancelled.
  ++started;
  co_await answerAfter(Duration::max(), unwound);
}

awaitable<void> throwing() {
  co_await sleepFor(1ms);
  throw std::runtime_error("boom");
}

// In the nested call the result is an optional inside an optional. The outer one must be empty; if
// the inner limit had passed, it would hold an empty one.
TEST(Async, WithTimeoutGivesTheValueOrCancels) {
  Runtime runtime(2);
  std::atomic<int> unwound = 0;
  EXPECT_EQ(runtime.blockOn(withTimeout(answerAfter(1ms, unwound), 1h)), 42);
  EXPECT_EQ(runtime.blockOn(withTimeout(answerAfter(1h, unwound), 1ms)), std::nullopt);
  // The outer limit must not pass for the inner one's.
  EXPECT_EQ(runtime.blockOn(withTimeout(withTimeout(answerAfter(1h, unwound), 1h), 20ms)),
            std::nullopt);
  // One finished and two were cancelled, and all three were unwound by the time blockOn returned.
  EXPECT_EQ(unwound, 3);
  EXPECT_THROW(runtime.blockOn(withTimeout(throwing(), 1h)), std::runtime_error);
}

TEST(Async, EventsAndOneShots) {
  Runtime runtime(2);
  Event event;
  // The event's own limit gives false, while an outer limit, as in the next line, gives no value
  // at all.
  EXPECT_FALSE(runtime.blockOn(event.waitFor(1ms)));
  EXPECT_EQ(runtime.blockOn(withTimeout(event.waitFor(1h), 1ms)), std::nullopt);
  // True means that the work finished first; false, as below, that the event cut it short.
  EXPECT_TRUE(runtime.blockOn(runUntil(sleepFor(1ms), event)));
  runtime.postBlocking([&] { event.set(); });
  EXPECT_FALSE(runtime.blockOn(runUntil(sleepFor(1h), event)));

  Event never;
  // Work without a value gives a bool: false says that the limit passed.
  EXPECT_EQ(runtime.blockOn(withTimeout(never.wait(), 1ms)), false);
  Event later;
  runtime.postBlocking([&] { later.set(); });
  runtime.blockOn(later.wait());

  OneShot<std::string> slot;
  slot.set("first");
  // A slot keeps its first value, and setting it again changes nothing.
  slot.set("second");
  EXPECT_EQ(runtime.blockOn(slot.wait()), "first");
}

awaitable<void> increment(AsyncMutex& mutex, int& counter) {
  const auto guard = co_await mutex.lock();
  // Reads, waits and then writes, so without the lock two tasks could both see 5 and both write 6.
  // A task cancelled during the wait leaves the counter as it was.
  const int seen = counter;
  co_await sleepFor(10us);
  counter = seen + 1;
}

awaitable<void> contend(AsyncMutex& mutex, int& counter, std::atomic<int>& increments,
                        std::atomic<int>& finished) {
  // The limits grow from 0 to 990 microseconds, so some attempts end before they get the lock,
  // some while they hold it, and some finish.
  for (int i = 0; i < 100; ++i) {
    // Many of these give up while they wait, some just as the lock is handed to them.
    const bool done = co_await withTimeout(increment(mutex, counter), i * 10us);
    increments += done;
  }
  ++finished;
}

TEST(Async, MutexExcludesAndSurvivesCancelledWaiters) {
  Runtime runtime(4);
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> increments = 0;
  std::atomic<int> finished = 0;
  // Eight tasks make 800 attempts on four threads.
  for (int i = 0; i < 8; ++i) runtime.spawn("test", contend(mutex, counter, increments, finished));
  EXPECT_TRUE(waitFor([&] { return finished == 8; }));
  // If a cancelled waiter had taken the lock with it, this would time out. It is the extra one in
  // the final sum.
  EXPECT_TRUE(runtime.blockOn(withTimeout(increment(mutex, counter), kPatience)));
  // The counter is a plain int, so the threads must have stopped before it is read.
  runtime.stop();
  EXPECT_EQ(counter, increments + 1);
}

TEST(Runtime, CancelsTasksOneByOneAndAtStop) {
  const LogCapture log;
  Runtime runtime(2);
  std::atomic<int> started = 0;
  std::atomic<int> unwound = 0;
  const TaskHandle first = runtime.spawn("first", waitForever(started, unwound));
  runtime.spawn("second", waitForever(started, unwound));
  runtime.spawn("third", throwing());
  EXPECT_TRUE(log.await(R"(task="third" error="boom")"));

  first.cancel();
  EXPECT_TRUE(waitFor([&] { return unwound == 1; }));
  // The second task is unwound by the time stop() returns, so the next check needs no wait.
  runtime.stop();
  EXPECT_EQ(unwound, 2);
  runtime.spawn("late", waitForever(started, unwound));
  // A task spawned after the stop never runs.
  EXPECT_EQ(started, 2);
  // Only the task that threw is logged as failed; the cancelled ones are not.
  EXPECT_EQ(log.matching("task_failed").size(), 1U);
}

// Spawns a task from the I/O thread and keeps the thread until the task has been cancelled, so
// that the cancellation is queued before the task's start.
awaitable<void> spawnAndHold(Runtime& runtime, std::promise<TaskHandle>& spawned,
                             std::atomic<bool>& cancelled, std::atomic<int>& started,
                             std::atomic<int>& unwound) {
  // This coroutine occupies the only I/O thread, so the new task cannot start until it returns.
  spawned.set_value(runtime.spawn("early", waitForever(started, unwound)));
  while (!cancelled) std::this_thread::yield();
  // Without any co_await, this is what makes the function a coroutine.
  co_return;
}

TEST(Runtime, CancelsATaskThatIsCancelledBeforeItStarts) {
  Runtime runtime(1);
  std::promise<TaskHandle> spawned;
  std::atomic<bool> cancelled = false;
  std::atomic<int> started = 0;
  std::atomic<int> unwound = 0;
  runtime.spawn("holder", spawnAndHold(runtime, spawned, cancelled, started, unwound));
  // Waits for the handle and cancels before the flag lets the I/O thread go on. The order must
  // stay like this.
  spawned.get_future().get().cancel();
  cancelled = true;
  // The count is reached only if the early cancellation is remembered; otherwise the task would
  // wait forever.
  EXPECT_TRUE(waitFor([&] { return unwound == 1; }));
}

TEST(Runtime, BlockingCallsGiveValuesAndExceptions) {
  Runtime runtime(1);
  EXPECT_EQ(runtime.blockOn(runtime.blocking([] { return 7; })), 7);
  // An exception thrown by the call comes out where its result is awaited.
  EXPECT_THROW(runtime.blockOn(runtime.blocking([] { throw std::logic_error("x"); })),
               std::logic_error);
}

TEST(Runtime, DealsNothingToAKeptThreadWhileAnotherIsFree) {
  Runtime runtime(3);
  const auto distinct = [](const std::vector<boost::asio::any_io_executor>& executors) {
    std::vector<boost::asio::any_io_executor> seen;
    for (const auto& executor : executors) {
      if (std::ranges::find(seen, executor) == seen.end()) seen.push_back(executor);
    }
    return seen.size();
  };
  // Takes the next executors as new connections would.
  const auto dealt = [&](int count) {
    std::vector<boost::asio::any_io_executor> out;
    for (int n = 0; n < count; ++n) out.push_back(runtime.nextExecutor());
    return out;
  };
  {
    const Runtime::KeptExecutor kept = runtime.keepExecutor();
    // Six over the two free threads makes three each, which the counts below check.
    const auto executors = dealt(6);
    EXPECT_EQ(std::ranges::count(executors, kept.executor()), 0);
    // The other two share the connections evenly.
    EXPECT_EQ(std::ranges::count(executors, executors[0]), 3);

    // A second keeper takes another thread, and the last one is dealt everything.
    const Runtime::KeptExecutor second = runtime.keepExecutor();
    EXPECT_NE(second.executor(), kept.executor());
    const auto rest = dealt(3);
    EXPECT_EQ(std::ranges::count(rest, kept.executor()) + std::ranges::count(rest, second.executor()),
              0);

    // With every thread kept, they are dealt in turn again.
    const Runtime::KeptExecutor third = runtime.keepExecutor();
    // Three different executors in three calls show that none is passed over.
    const auto all = dealt(3);
    EXPECT_EQ(distinct(all), 3U);
  }
  // Once the keepers are gone, the thread is dealt again.
  const auto after = dealt(3);
  // Leaving the block destroyed all three keepers, which gave their threads back.
  EXPECT_EQ(distinct(after), 3U);

  // With two threads, keeping one would leave connections a single one: nothing is kept.
  Runtime small(2);
  const Runtime::KeptExecutor none = small.keepExecutor();
  std::vector<boost::asio::any_io_executor> both;
  for (int n = 0; n < 4; ++n) both.push_back(small.nextExecutor());
  // Both threads are still dealt although a keeper is alive.
  EXPECT_EQ(distinct(both), 2U);
}

}  // namespace
}  // namespace quillmesh::test
