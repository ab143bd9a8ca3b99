// Project memory: notes on the bridge's host that make a project's turns lean the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/memory/notes.h"
#include "shared/error.h"
#include "shared/runtime.h"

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

// Reads and appends to the memory files, off the I/O threads. It caches nothing and needs no lock:
// an entry is appended in one write. Thread-safe.
class Service {
 public:
  // Of a longer file only the newest lines are read; nothing prunes the files.
  static constexpr std::size_t kMaxReadBytes = 16 << 20;

  Service(shared::Runtime& runtime, std::string homeDir)
      : runtime_(runtime), homeDir_(std::move(homeDir)) {}

  // The global notes, overlaid by the project's under the home directory, overlaid by those in the
  // working directory. Whatever is not a readable regular file is skipped. A relative directory
  // names no project: it is logged and only the global notes are read.
  shared::awaitable<LoadResult> Load(std::string workingDirectory) const;

  // Appends `entry` to the notes in the working directory, which is made when it is missing, or
  // to the project's notes under the home directory when there is no place for them there. Never
  // writes through a symbolic link that a project brings along. A blank directory records nothing;
  // a relative one is logged and fails.
  shared::awaitable<shared::Result<>> RecordSuccess(std::string workingDirectory,
                                                    SuccessEntry entry) const;

 private:
  shared::Runtime& runtime_;
  const std::string homeDir_;
};

}  // namespace quillmesh::session::memory
