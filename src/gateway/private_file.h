// A small file that holds secrets. Both functions block on the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace quillmesh::gateway {

// The content; empty when there is no such file. Fails when there is one that cannot be read.
shared::Result<std::string> readPrivateFile(const std::filesystem::path& path);

// Replaces the file in one step, so that a crash leaves either the old content or the new. The file
// gets mode 0600 and missing directories 0700; those that exist keep their modes.
shared::Result<> writePrivateFile(const std::filesystem::path& path, std::string_view content);

}  // namespace quillmesh::gateway
