// Small tools for tests and benchmarks. Nothing under tests/support or tests/fakes depends on
// GoogleTest: what cannot go on throws std::runtime_error, which fails the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/clock.h"
#include "shared/env.h"
#include "shared/json.h"
#include "shared/log.h"

namespace quillmesh::test {

using namespace std::chrono_literals;
using shared::Json;

// How long a test waits for something that should happen; generous, for loaded runs, and more so
// under the sanitizers, which make the same work ten times slower or more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr shared::Duration kPatience = 60s;
#else
inline constexpr shared::Duration kPatience = 20s;
#endif

// Whether `condition` became true before `limit` passed.
bool waitFor(const std::function<bool()>& condition, shared::Duration limit = kPatience);

// The value of a result; throws its error.
template <typename T>
T must(shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A JSON literal, read by the bridge's own reader.
inline Json json(std::string_view text) { return must(shared::parseJson(text)); }

// A thread-safe list of what a fake or a sink has received.
template <typename T>
class Recorder {
 public:
  // Returns the item's index.
  std::size_t add(T item) {
    const std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    return items_.size() - 1;
  }
  std::vector<T> all() const {
    const std::lock_guard lock(mu_);
    return items_;
  }
  std::size_t size() const {
    const std::lock_guard lock(mu_);
    return items_.size();
  }
  // All items, once there are at least `count`; throws when they do not come.
  std::vector<T> await(std::size_t count) const {
    if (!waitFor([&] { return size() >= count; })) {
      throw std::runtime_error(fmt::format("expected {} items, got {}", count, size()));
    }
    return all();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

// A new directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Write a file, making its directories, and return its full path. A script is executable.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const;
  std::filesystem::path script(const std::filesystem::path& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Whether a process is gone or, unless it is a child of this one, only waits to be reaped.
bool processEnded(pid_t pid);

// `env` completed for a bridge: `home` as HOME, this process's PATH, `yaml` as its
// configuration, and a gateway and a model endpoint that refuse, so that no test meets a real one.
shared::Env::Map bridgeEnvironment(shared::Env::Map env, const TempDir& home,
                                   std::string_view yaml);

// Keeps the lines that the process logs while it lives.
class LogCapture {
 public:
  std::vector<std::string> matching(std::string_view part) const;
  // Whether a line that contains `part` has come, or comes in time.
  bool await(std::string_view part) const;

 private:
  Recorder<std::string> lines_;
  shared::LogListener listener_{[this](std::string_view line) { lines_.add(std::string(line)); }};
};

}  // namespace quillmesh::test
