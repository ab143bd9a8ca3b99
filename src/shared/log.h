#pragma once

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::shared {

// Writes one line, prefixed with the time, to stderr and to every LogListener. Thread-safe. Never
// pass a token, key, signature or signed URL; put outside values through quote().
void logLine(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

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
  // Longer lines are cut, since a client's values can make a line as long as its request.
  static constexpr std::size_t kMaxLineBytes = 8192;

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
