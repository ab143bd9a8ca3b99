#include "shared/log.h"

#include <cstdio>

#include "shared/clock.h"

namespace quillmesh::shared {
namespace {

constexpr std::size_t kGlobalLogLines = 200;

struct Logger {
  std::mutex mu;
  std::list<LogListener::Callback> listeners;  // guarded by mu
};

// Never destroyed: a library's thread may still log while the process exits.
Logger& logger() {
  static auto* const instance = new Logger;
  return *instance;
}

}  // namespace

void logLine(std::string_view line) {
  const std::string text = fmt::format("{} {}\n", formatRFC3339(systemNow()), line);
  const std::lock_guard lock(logger().mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  for (const auto& listener : logger().listeners) listener({text.data(), text.size() - 1});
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
