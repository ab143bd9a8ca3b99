#include "shared/runtime.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <list>
#include <thread>

#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::shared {
namespace {

namespace asio = boost::asio;

// These threads mostly sleep in name lookups and file calls, so there are more than cores.
constexpr unsigned kBlockingThreads = 16;

void logEscaped(std::string_view task, const std::exception_ptr& thrown) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logf("level=error component=runtime event=task_failed task={} error={}", quote(task),
       quote(what));
}

// Takes the promise by value: the waiting thread is gone as soon as it is fulfilled.
awaitable<void> report(awaitable<void> work, std::promise<void> done) {
  try {
    co_await std::move(work);
    done.set_value();
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}

}  // namespace

struct TaskHandle::Task {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // used on the executor
  bool cancelled = false;            // used on the executor
  bool finished = false;             // used on the executor
};

void TaskHandle::cancel() const {
  if (auto task = task_.lock()) {
    asio::post(task->executor, [task] {
      task->cancelled = true;
      if (!task->finished) task->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

struct Runtime::Impl {
  // One I/O thread and its event loop, which nothing else runs.
  struct Worker {
    // A hint of one thread lets the loop keep what it posts to itself off the shared queue.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
    std::thread thread;
    // How many objects keep this thread for themselves (keepExecutor).
    std::atomic<unsigned> keeps = 0;
  };

  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> turn = 0;
  asio::thread_pool blockingPool{kBlockingThreads};

  std::mutex mu;
  std::condition_variable drained;
  std::list<std::shared_ptr<TaskHandle::Task>> tasks;  // guarded by mu
  bool stopping = false;                               // guarded by mu

  // The worker whose thread this is, of whichever runtime.
  static thread_local const Worker* current;

  asio::any_io_executor next() {
    const std::size_t first = turn.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t step = 0; step < workers.size(); ++step) {
      Worker& worker = *workers[(first + step) % workers.size()];
      if (worker.keeps.load(std::memory_order_relaxed) == 0) {
        // The next call starts after the thread taken, so that the others are dealt evenly.
        if (step != 0) turn.fetch_add(step, std::memory_order_relaxed);
        return worker.io.get_executor();
      }
    }
    return workers[first % workers.size()]->io.get_executor();
  }

  asio::any_io_executor local() {
    for (const auto& worker : workers) {
      if (worker.get() == current) return worker->io.get_executor();
    }
    return next();
  }

  static void serve(Worker* worker) {
    current = worker;
    for (;;) {
      try {
        worker->io.run();
        return;
      } catch (...) {
        logEscaped("handler", std::current_exception());
      }
    }
  }
};

thread_local const Runtime::Impl::Worker* Runtime::Impl::current = nullptr;

Runtime::Runtime(unsigned ioThreads) : impl_(std::make_unique<Impl>()) {
  if (ioThreads == 0) ioThreads = std::max(1U, std::thread::hardware_concurrency());
  while (impl_->workers.size() < ioThreads)
    impl_->workers.push_back(std::make_unique<Impl::Worker>());
  for (const auto& worker : impl_->workers)
    worker->thread = std::thread(&Impl::serve, worker.get());
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::nextExecutor() { return impl_->next(); }

asio::any_io_executor Runtime::localExecutor() { return impl_->local(); }

std::vector<asio::any_io_executor> Runtime::ioExecutors() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& worker : impl_->workers) executors.push_back(worker->io.get_executor());
  return executors;
}

Runtime::KeptExecutor Runtime::keepExecutor() {
  // Of the threads kept for the fewest objects, the next in turn.
  const auto& workers = impl_->workers;
  if (workers.size() < kMinThreadsToKeep) return unkeptExecutor();
  const std::size_t first = impl_->turn.fetch_add(1, std::memory_order_relaxed);
  Impl::Worker* chosen = nullptr;
  for (std::size_t step = 0; step < workers.size(); ++step) {
    Impl::Worker* worker = workers[(first + step) % workers.size()].get();
    if (chosen == nullptr || worker->keeps.load(std::memory_order_relaxed) <
                                 chosen->keeps.load(std::memory_order_relaxed)) {
      chosen = worker;
    }
  }
  chosen->keeps.fetch_add(1, std::memory_order_relaxed);
  return {chosen->io.get_executor(), &chosen->keeps};
}

Runtime::KeptExecutor Runtime::unkeptExecutor() { return {impl_->next(), nullptr}; }

Runtime::KeptExecutor::~KeptExecutor() {
  if (keeps_ != nullptr) keeps_->fetch_sub(1, std::memory_order_relaxed);
}

TaskHandle Runtime::spawn(const char* name, awaitable<void> work) {
  return spawnOn(impl_->local(), name, std::move(work));
}

TaskHandle Runtime::spawnOn(const asio::any_io_executor& executor, const char* name,
                            awaitable<void> work) {
  const auto task = std::make_shared<TaskHandle::Task>(executor);
  const std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return {};
  const auto entry = impl_->tasks.insert(impl_->tasks.end(), task);

  // The list holds the task until this takes it out.
  auto finish = [impl = impl_.get(), task = task.get(), entry,
                 name](const std::exception_ptr& thrown) {
    task->finished = true;
    if (thrown && !task->cancelled) logEscaped(name, thrown);
    const std::lock_guard lock(impl->mu);
    impl->tasks.erase(entry);
    if (impl->tasks.empty()) impl->drained.notify_all();
  };
  asio::post(executor, [task, work = std::move(work), finish = std::move(finish)]() mutable {
    // Called inline, where the coroutine ends: an executor of its own would cost every coroutine a
    // second hold on the event loop in its entry frame.
    asio::co_spawn(
        task->executor, std::move(work),
        asio::bind_executor(asio::system_executor(),
                            asio::bind_cancellation_slot(task->signal.slot(), std::move(finish))));
    // An event loop runs what it posts to itself after what other threads post, so a cancellation
    // may have come first and found nothing to cancel.
    if (task->cancelled && !task->finished) task->signal.emit(asio::cancellation_type::terminal);
  });
  return TaskHandle(task);
}

void Runtime::postBlocking(std::function<void()> call) {
  asio::post(impl_->blockingPool, [call = std::move(call)] {
    try {
      call();
    } catch (...) {
      logEscaped("blocking call", std::current_exception());
    }
  });
}

awaitable<void> Runtime::offload(const std::function<void()>& job) {
  const auto start = [&](auto handler) {
    asio::post(impl_->blockingPool, [&job, handler = std::move(handler)]() mutable {
      std::exception_ptr thrown;
      try {
        job();
      } catch (...) {
        thrown = std::current_exception();
      }
      const auto caller = asio::get_associated_executor(handler);
      asio::post(caller, [handler = std::move(handler), thrown = std::move(thrown)]() mutable {
        handler(thrown);
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      start, asio::use_awaitable);
}

void Runtime::blockOn(awaitable<void> work) {
  std::promise<void> done;
  std::future<void> outcome = done.get_future();
  spawn("blockOn", report(std::move(work), std::move(done)));
  outcome.get();
}

void Runtime::stop() {
  {
    std::unique_lock lock(impl_->mu);
    if (std::exchange(impl_->stopping, true)) return;
    for (const auto& task : impl_->tasks) TaskHandle(task).cancel();
    impl_->drained.wait(lock, [this] { return impl_->tasks.empty(); });
  }
  impl_->blockingPool.join();
  for (const auto& worker : impl_->workers) worker->io.stop();
  for (const auto& worker : impl_->workers) worker->thread.join();
}

}  // namespace quillmesh::shared
