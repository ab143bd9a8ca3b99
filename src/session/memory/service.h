// Project memory: notes on the bridge's host that make a project's turns lean the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "session/memory/notes.h"
#include "session/memory/timings.h"
#include "shared/adaptive_mutex.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/lru_map.h"
#include "shared/runtime.h"
#include "shared/text.h"

namespace quillmesh::session::memory {

// A file that contributed.
struct Source {
  std::string Path;
  std::string Scope;  // "global", "project-home" or "project-local"
};

struct LoadResult {
  std::string MergedText;
  std::vector<Source> Sources;
  memory::Preferences Preferences;
  std::vector<std::string> ProjectFiles;  // the sources but the global one
};

// Reads and appends to the memory files, off the I/O threads. An entry is appended in one write.
// The only thing it remembers is which working directories had no notes at all, for
// `Timings::missingRecheck`; its own writes forget that at once. Thread-safe.
class Service {
 public:
  // Of a longer file only the newest lines are read; nothing prunes the files.
  static constexpr std::size_t kMaxReadBytes = 16 << 20;
  // Directories remembered as having no notes; the least recently used are forgotten beyond it.
  static constexpr std::size_t kMaxMissingDirectories = 1024;

  Service(shared::Runtime& runtime, const std::string& homeDir, Timings timings = {});

  // The global notes, overlaid by the project's under the home directory, overlaid by those in the
  // working directory. Whatever is not a readable regular file is skipped. A relative directory
  // names no project: it is logged and only the global notes are read.
  shared::awaitable<LoadResult> Load(std::string workingDirectory) const;

  // Whether Load() would give nothing without looking, the working directory having been found
  // without notes within the recheck time. Spares most turns a coroutine.
  bool knownEmpty(std::string_view workingDirectory) const {
    return knownWithoutNotes(shared::trimView(workingDirectory));
  }

  // Appends `entry` to the notes in the working directory, which is made when it is missing, or
  // to the project's notes under the home directory when there is no place for them there. Never
  // writes through a symbolic link that a project brings along. A blank directory records nothing;
  // a relative one is logged and fails.
  shared::awaitable<shared::Result<>> RecordSuccess(std::string workingDirectory,
                                                    SuccessEntry entry) const;

 private:
  // Whether `directory` was found without notes within the recheck time.
  bool knownWithoutNotes(std::string_view directory) const;
  // Remembers that, unless a write has come in since `generation` was read.
  void rememberWithoutNotes(std::string_view directory, std::uint64_t generation) const;
  std::uint64_t generation() const;
  void forgetWithoutNotes() const;
  // The look that another turn is making for `directory`, if any; else makes the caller's own the
  // one that others wait for, until lookedFor().
  std::shared_ptr<shared::Event> lookingFor(std::string_view directory, bool& mine) const;
  void lookedFor(std::string_view directory) const;

  shared::Runtime& runtime_;
  const Timings timings_;
  const std::filesystem::path notes_;  // the home directory's, normalised

  mutable shared::AdaptiveMutex mu_;                         // guards all below
  mutable shared::LruMap<shared::SteadyTime> withoutNotes_;  // until when that holds
  mutable std::uint64_t writes_ = 0;                         // counts the bridge's own writes
  // Directories being looked for, so that turns that come at once for one of them do not each
  // take a thread of the blocking pool for the same files.
  mutable std::unordered_map<std::string, std::shared_ptr<shared::Event>> looking_;
};

}  // namespace quillmesh::session::memory
