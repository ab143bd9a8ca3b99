// File access for project memory. Clients choose the paths and projects choose what lies there, so
// nothing here waits on a pipe or device, and a path with a NUL in it names nothing. Blocking.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/unique_fd.h"

namespace quillmesh::session::memory {

// True when the kernel can tell from its caches that `file` does not exist. The one function here
// that never blocks.
bool knownMissing(const std::filesystem::path& file);

// Whether nothing at all is found at `file`, not even something that cannot be read. Blocking.
bool absent(const std::filesystem::path& file);

// The whole lines within the last `limit` bytes of a regular file; empty when it cannot be read.
std::string readTail(const std::filesystem::path& file, std::size_t limit);

enum class Symlink { Follow, Refuse };

// Opens a directory after making it and its missing parents. `last` is about the directory itself.
shared::Result<shared::UniqueFd> makeDirectory(const std::filesystem::path& directory,
                                               Symlink last);

// Appends in one write to the regular file `name` of `directory`, making it when it is missing.
shared::Result<> appendTo(const shared::UniqueFd& directory, const std::filesystem::path& name,
                          std::string_view text);

}  // namespace quillmesh::session::memory
