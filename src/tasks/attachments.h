// The files that a gateway turn brings inline, written under its working directory for the agent,
// and removed when the task ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/json.h"
#include "shared/rpc.h"

namespace quillmesh::tasks {

inline constexpr std::size_t openClawInlineAttachmentMaxFileBytes = 10 << 20;
inline constexpr std::size_t openClawInlineAttachmentMaxTotalBytes = 25 << 20;

// Lexically: repeated slashes collapse, "." elements go, ".." removes the element before it (and
// stays at the start of a relative path), a trailing slash goes; the empty path is ".".
std::string cleanPath(std::string_view path);

// Whether the cleaned path lies under "/Users/" or "/Volumes/", on the user's own computer.
bool isDesktopLocalWorkspacePath(std::string_view path);

// The directory under which a turn's attachments are written: the remote hint for a working
// directory on the user's own computer, else the working directory.
std::string openClawAttachmentWorkingDirectory(const shared::Json& params,
                                               std::string_view workingDirectory);

// ASCII letters, digits, "-" and "_", every other character turned into "-", without "-" at
// either end; `fallback` when nothing is left.
std::string safeOpenClawAttachmentPathSegment(std::string_view value, std::string_view fallback);

// The last element of a path, with no separator left in it; "attachment" for none.
std::string safeOpenClawAttachmentFileName(std::string_view value);

struct MaterializedAttachments {
  shared::Json entries = shared::Json::array();  // in list order
  std::filesystem::path directory;              // the turn's, as made; empty when none was
};

// Writes the params' inline attachments into base/.quillmesh/attachments/<turn>, making each
// directory there without following a symbolic link, and each file new with mode 0600. On an
// error nothing of the turn is left behind. Blocks: call it on the blocking pool.
std::expected<MaterializedAttachments, shared::RPCError> materializeOpenClawInlineAttachments(
    const shared::Json& params, std::string_view turnID);

// Whether `attachmentDirectory` lies strictly below workingDirectory/.quillmesh/attachments.
bool openClawSafeAttachmentCleanupPath(std::string_view workingDirectory,
                                       std::string_view attachmentDirectory);

// Removes a turn's directory as materializeOpenClawInlineAttachments made it, without following a
// symbolic link below the working directory. Failures are ignored. Blocks.
void removeTurnAttachmentDirectory(const std::filesystem::path& directory);

}  // namespace quillmesh::tasks
