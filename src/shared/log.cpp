#include "shared/log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "shared/clock.h"

namespace quillmesh::shared {
namespace {

constexpr std::size_t kGlobalLogLines = 200;

// What waits for stderr. Beyond it lines are dropped, so that a stderr that nobody reads costs
// memory up to this and never stalls the thread that logs.
constexpr std::size_t kMaxQueuedLogBytes = 4 << 20;

constexpr auto kBatchWait = std::chrono::milliseconds(1);

struct Logger {
  std::mutex mu;
  std::list<LogListener::Callback> listeners;  // guarded by mu

  // Lock order: mu before queueMu.
  std::mutex queueMu;
  std::condition_variable changed;
  std::string queued;              // guarded by queueMu
  std::uint64_t dropped = 0;       // guarded by queueMu; since the last line that said so
  std::uint64_t droppedTotal = 0;  // guarded by queueMu
  bool writing = false;            // guarded by queueMu
  bool writerStarted = false;      // guarded by queueMu
  int fd = STDERR_FILENO;          // guarded by queueMu
};

// Never destroyed: a library's thread may still log while the process exits.
Logger& logger() {
  static auto* const instance = new Logger;
  return *instance;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The one thread that writes to stderr, for the life of the process. Lines that come faster than
// one per kBatchWait are written together, after that wait: woken for each, the thread would cost
// the loggers a wake-up and itself a write for every line.
void writeQueued() {
  Logger& log = logger();
  std::unique_lock lock(log.queueMu);
  SteadyTime lastTaken;
  for (;;) {
    log.changed.wait(lock, [&] { return !log.queued.empty() || log.dropped > 0; });
    if (steadyNow() - lastTaken < kBatchWait) {
      lock.unlock();
      std::this_thread::sleep_for(kBatchWait);
      lock.lock();
    }
    lastTaken = steadyNow();
    std::string batch = std::exchange(log.queued, {});
    if (const std::uint64_t dropped = std::exchange(log.dropped, 0); dropped > 0) {
      batch += fmt::format("{} level=warn component=log event=lines_dropped count={}\n",
                           formatRFC3339(systemNow()), dropped);
    }
    const int fd = log.fd;
    log.writing = true;
    lock.unlock();
    writeAll(fd, batch);
    lock.lock();
    log.writing = false;
    log.changed.notify_all();
  }
}

void enqueue(std::string_view text) {
  Logger& log = logger();
  const std::lock_guard lock(log.queueMu);
  if (log.queued.size() + text.size() > kMaxQueuedLogBytes) {
    ++log.dropped;
    ++log.droppedTotal;
    return;
  }
  log.queued += text;
  if (!std::exchange(log.writerStarted, true)) std::thread(writeQueued).detach();
  log.changed.notify_all();
}

}  // namespace

void logLine(std::string_view line) {
  const std::string text =
      fmt::format("{} {}\n", formatRFC3339(systemNow()), line.substr(0, kMaxLogLineBytes));
  const std::lock_guard lock(logger().mu);
  enqueue(text);
  for (const auto& listener : logger().listeners) listener({text.data(), text.size() - 1});
}

LogQueueStats logQueueStats() {
  Logger& log = logger();
  const std::lock_guard lock(log.queueMu);
  return {.queuedBytes = log.queued.size(), .dropped = log.droppedTotal};
}

bool flushLog(Duration limit) {
  Logger& log = logger();
  std::unique_lock lock(log.queueMu);
  return log.changed.wait_for(
      lock, limit, [&] { return log.queued.empty() && log.dropped == 0 && !log.writing; });
}

int setLogDescriptor(int fd) {
  Logger& log = logger();
  const std::lock_guard lock(log.queueMu);
  return std::exchange(log.fd, fd);
}

LogListener::LogListener(Callback callback) {
  const std::lock_guard lock(logger().mu);
  entry_ = logger().listeners.insert(logger().listeners.end(), std::move(callback));
}

LogListener::~LogListener() {
  const std::lock_guard lock(logger().mu);
  logger().listeners.erase(entry_);
}

void LogRingBuffer::append(std::string_view line) {
  const std::lock_guard lock(mu_);
  lines_.emplace_back(line.substr(0, kMaxLineBytes));
  if (lines_.size() > size_) lines_.pop_front();
}

std::vector<std::string> LogRingBuffer::GetLines() const {
  const std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

LogRingBuffer& GlobalLogBuffer() {
  static LogRingBuffer ring(kGlobalLogLines);
  return ring;
}

}  // namespace quillmesh::shared
