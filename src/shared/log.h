#pragma once

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/clock.h"

namespace quillmesh::shared {

// Longer lines are cut, since a client's values can make a line as long as its request.
inline constexpr std::size_t kMaxLogLineBytes = 8192;

// Writes one line, prefixed with the time, to every LogListener and to stderr. Thread-safe and
// never blocks on stderr: lines wait in a bounded queue for a thread of their own, and those that
// find the queue full are dropped, counted, and reported by a line once stderr takes more. Never
// pass a token, key, signature or signed URL; put outside values through quote().
void logLine(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

struct LogQueueStats {
  std::size_t queuedBytes;  // waiting for stderr now
  std::uint64_t dropped;    // lines dropped since the process started
};
LogQueueStats logQueueStats();

// Waits until the queue has been written, at most `limit`; false when it has not.
bool flushLog(Duration limit);

// Makes the queue write to `fd` in place of stderr, and returns the descriptor it wrote to. For
// tests; the caller keeps `fd` open.
int setLogDescriptor(int fd);

// Receives every log line while it lives. Calls are serialised; the callback must not log.
class LogListener {
 public:
  using Callback = std::function<void(std::string_view line)>;

  explicit LogListener(Callback callback);
  ~LogListener();
  LogListener(const LogListener&) = delete;
  LogListener& operator=(const LogListener&) = delete;

 private:
  std::list<Callback>::iterator entry_;
};

// The newest `size` log lines. Thread-safe.
class LogRingBuffer {
 public:
  static constexpr std::size_t kMaxLineBytes = kMaxLogLineBytes;

  explicit LogRingBuffer(std::size_t size) : size_(size) {}

  void append(std::string_view line);

  // A copy of the lines, oldest first.
  std::vector<std::string> GetLines() const;

 private:
  const std::size_t size_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
};

// The ring that `system.logs` reads; the hosting process feeds it.
LogRingBuffer& GlobalLogBuffer();

}  // namespace quillmesh::shared
