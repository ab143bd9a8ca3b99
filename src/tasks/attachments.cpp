/*
 * Decodes a turn's inline attachments and writes them as new files into a directory of its own,
 * and removes such a directory again. Materializing picks a base, reduces the turn id to one path
 * element, and has each directory below the base made and opened relative to its parent's
 * descriptor. The files are then created relative to the last descriptor, while the textual path
 * serves for messages, the returned entries and removal. Once the turn's directory exists, a
 * failing item leads to its removal before the error is returned. Creation and removal share two
 * fixed directory names, so they have to change together.
 */
#include "tasks/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/args.h"
#include "shared/crypto.h"
#include "shared/text.h"
#include "shared/unique_fd.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::StringArg;
using shared::UniqueFd;
namespace fs = std::filesystem;

constexpr char kAttachmentsRoot[] = ".quillmesh";
constexpr char kAttachmentsDir[] = "attachments";
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A working directory holds no deeper tree of a turn's files; deeper ones are left in place.
constexpr int kMaxRemovalDepth = 32;

shared::RPCError invalidParams(std::string message) {
  return {.Code = shared::rpc_code::kInvalidParams, .Message = std::move(message)};
}

shared::RPCError failed(std::string message) {
  return {.Code = shared::rpc_code::kExecutionFailed, .Message = std::move(message)};
}

// Reads errno, so call it before anything else that could overwrite the failed call's value.
std::string systemError(std::string_view call, const fs::path& path) {
  return fmt::format("{} {}: {}", call, path.string(), std::strerror(errno));
}

// A relative path is taken from the process's current directory. Links are not resolved, and a
// failure gives the empty string, which callers test for.
std::string absolutePath(std::string_view path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  return error ? "" : cleanPath(absolute.string());
}

// The deepest existing directory on the way to `path`, opened as the client named it, and the
// elements below it that do not exist yet.
std::pair<UniqueFd, std::vector<std::string>> openDeepestExisting(const std::string& path) {
  // With only "/a" present, "/a/b/c" fails twice with ENOENT, collects "c" and then "b" in front
  // of it, and returns "/a" opened with {"b", "c"}. The path must be absolute and cleaned, so that
  // there is a slash to cut at.
  std::vector<std::string> missing;
  std::string prefix = path;
  for (;;) {
    UniqueFd fd(::open(prefix.c_str(), kDirectoryFlags));
    // Only ENOENT means "go one up". Any other error, such as a missing permission or a file in
    // the way, ends the walk with an empty descriptor.
    if (fd || errno != ENOENT || prefix == "/") return {std::move(fd), std::move(missing)};
    const std::size_t slash = prefix.rfind('/');
    missing.insert(missing.begin(), prefix.substr(slash + 1));
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

// Opens the directory `name` in `parent`, making it first when `make`; never through a link.
// `fresh` demands that it did not exist.
UniqueFd enter(int parent, const std::string& name, bool make, bool fresh) {
  // An existing entry is accepted unless `fresh`; whether it is a directory is left to the open
  // below.
  if (make && ::mkdirat(parent, name.c_str(), 0755) != 0 && (fresh || errno != EEXIST)) {
    return UniqueFd();
  }
  // This open decides even after a successful mkdirat: O_DIRECTORY rejects a file and O_NOFOLLOW a
  // link that stands at the name.
  return UniqueFd(::openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
}

// The turn's directory below `base`, made as needed; its elements below the base are made or
// entered one at a time, and a link there is refused.
std::expected<UniqueFd, std::string> makeTurnDirectory(const std::string& base,
                                                       const std::string& turnSegment) {
  const std::string absolute = absolutePath(base);
  if (absolute.empty()) return std::unexpected("mkdir " + base + ": invalid path");
  auto [fd, missing] = openDeepestExisting(absolute);
  fs::path reached = absolute;
  // Strips one element for each missing one, so `reached` names the directory that was opened. It
  // only serves the error messages.
  for (std::size_t i = 0; i < missing.size(); ++i) reached = reached.parent_path();
  if (!fd) return std::unexpected(systemError("open", reached));

  // From here the list also holds the three fixed levels, so the loop makes missing parts of the
  // base and the turn's directory alike.
  missing.insert(missing.end(), {kAttachmentsRoot, kAttachmentsDir, turnSegment});
  for (std::size_t i = 0; i < missing.size(); ++i) {
    reached /= missing[i];
    // Only the last element must be new. A second call with the same segment therefore fails with
    // EEXIST instead of mixing its files with the first one's.
    fd = enter(fd.get(), missing[i], true, i + 1 == missing.size());
    if (!fd) return std::unexpected(systemError("mkdir", reached));
  }
  // `fd` is a structured binding, which is not moved implicitly on return, so the move has to be
  // spelled out.
  return std::move(fd);
}

std::expected<void, std::string> writeNewFile(int directory, const std::string& name,
                                              std::string_view content, const fs::path& path) {
  // O_EXCL makes an existing name an error, so nothing is overwritten. Empty content still leaves
  // an empty file.
  const UniqueFd fd(::openat(directory, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(systemError("open", path));
  // One write may take only part of the content: if 4 of 10 bytes go out, the next round offers
  // the other 6. A result of zero counts as failure, since repeating it could loop forever.
  while (!content.empty()) {
    const ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return std::unexpected(systemError("write", path));
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Removes `name` in `parent` with everything below it, never following a link.
void removeEntry(int parent, const char* name, int depth) {
  struct stat status {};
  if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  // A link is not a directory here, because the status was read without following it, so the link
  // itself goes and its target stays.
  if (!S_ISDIR(status.st_mode)) {
    ::unlinkat(parent, name, 0);
    return;
  }
  // The turn's directory has depth 0. A directory at depth 32 is kept, and so are those above it,
  // since the final unlinkat removes only empty ones.
  if (depth >= kMaxRemovalDepth) return;
  UniqueFd fd(::openat(parent, name, kDirectoryFlags | O_NOFOLLOW));
  if (!fd) return;
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return;
  // The listing owns the descriptor now and closedir closes it; without the release it would be
  // closed twice. Before this point `fd` still closes it on failure.
  fd.release();
  // Names are collected before anything is deleted, because what readdir returns for a directory
  // that changes meanwhile is unspecified.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  // The listing stays open during the recursion, as its descriptor is the parent that the children
  // are removed from.
  for (const std::string& child : names) removeEntry(::dirfd(listing), child.c_str(), depth + 1);
  ::closedir(listing);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Standard base64 with padding, after the last comma of a data URL; line breaks are ignored.
shared::Result<std::string> decodeOpenClawInlineAttachmentContent(std::string_view content) {
  std::string_view text = shared::trimView(content);
  // Base64 has no comma, so the last one ends the URL's header: "data:text/plain;base64,aGk="
  // leaves "aGk=", which decodes to "hi". Content without a comma is taken whole.
  if (const std::size_t comma = text.rfind(','); comma != std::string_view::npos) {
    text = shared::trimView(text.substr(comma + 1));
  }
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c != '\n' && c != '\r') compact += c;
  }
  return shared::base64Decode(compact);
}

}  // namespace

// Example: "/a//b/../c/" keeps a and b, drops b at "..", adds c and gives "/a/c". "x/../../y"
// gives "../y".
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (const std::string_view element : shared::split(path, '/')) {
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty() && kept.back() != "..") {
      // A ".." that was itself kept is not popped, so "../.." stays two levels up. In a rooted
      // path a surplus ".." is dropped, since nothing lies above "/".
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
    }
  }
  const std::string joined = fmt::format("{}", fmt::join(kept, "/"));
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

bool isDesktopLocalWorkspacePath(std::string_view path) {
  // Cleaning first makes "/Users/../srv" count as "/srv". "/Users" alone does not match, for lack
  // of the slash.
  const std::string cleaned = cleanPath(shared::trimView(path));
  return cleaned.starts_with("/Users/") || cleaned.starts_with("/Volumes/");
}

std::string openClawAttachmentWorkingDirectory(const Json& params,
                                               std::string_view workingDirectory) {
  const std::string directory = shared::trim(workingDirectory);
  const std::string hint = StringArg(params, "remoteWorkingDirectoryHint");
  // The hint counts only for a desktop path: "/Users/me/app" with the hint "/srv/app" gives
  // "/srv/app", while "/data/app" stays whatever the hint says.
  if (!hint.empty() && hint != directory && isDesktopLocalWorkspacePath(directory)) return hint;
  return directory;
}

// Example: "run:7/b" becomes "run-7-b". The result has no slash or dot of the value's, so it stays
// a single path element.
std::string safeOpenClawAttachmentPathSegment(std::string_view value, std::string_view fallback) {
  std::string_view text = shared::trimView(value);
  if (text.empty()) text = fallback;
  std::string segment;
  while (!text.empty()) {
    const shared::Utf8Char c = shared::decodeUtf8(text);
    // The range test comes first because isalnum is undefined for values outside unsigned char. A
    // multi-byte character is consumed whole and gives one "-".
    const bool kept = c.valid && c.value < 0x80 &&
                      (std::isalnum(static_cast<int>(c.value)) || c.value == '-' || c.value == '_');
    segment += kept ? static_cast<char>(c.value) : '-';
    text.remove_prefix(c.size);
  }
  const std::size_t first = segment.find_first_not_of('-');
  // Here the fallback is returned as given, without replacement, so callers must pass one that is
  // already a valid segment.
  if (first == std::string::npos) return std::string(fallback);
  return segment.substr(first, segment.find_last_not_of('-') - first + 1);
}

std::string safeOpenClawAttachmentFileName(std::string_view value) {
  std::string_view path = shared::trimRight(value, "/");
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, which keeps the whole text.
  // "a/b.txt/" gives "b.txt".
  std::string name = shared::trim(path.substr(path.rfind('/') + 1));
  if (name.empty() || name == "." || name == "/") return "attachment";
  for (char& c : name) {
    // A NUL would cut the name short where the system reads it.
    if (c == '/' || c == '\\' || c == '\0') c = '-';
  }
  return name;
}

std::expected<MaterializedAttachments, shared::RPCError> materializeOpenClawInlineAttachments(
    const Json& params, std::string_view turnID) {
  const Json& inline_ = shared::ListArg(params, "inlineAttachments");
  MaterializedAttachments made;
  // Nothing to write needs no working directory; `directory` stays empty, which removal ignores.
  if (inline_.empty()) return made;
  const std::string workingDirectory = StringArg(params, "workingDirectory");
  if (workingDirectory.empty()) {
    return std::unexpected(invalidParams("OPENCLAW_ATTACHMENT_WORKING_DIRECTORY_REQUIRED"));
  }
  const std::string base = openClawAttachmentWorkingDirectory(params, workingDirectory);
  const std::string segment = safeOpenClawAttachmentPathSegment(turnID, "turn");
  auto directory = makeTurnDirectory(base, segment);
  // No removal here: the turn's directory may already have existed and hold another call's files.
  if (!directory) {
    return std::unexpected(failed("OPENCLAW_ATTACHMENT_DIRECTORY_FAILED: " + directory.error()));
  }
  made.directory = fs::path(base) / kAttachmentsRoot / kAttachmentsDir / segment;

  // Every error after the directory was made must leave through this, or the files written so far
  // would stay behind.
  const auto fail = [&](shared::RPCError error) {
    removeTurnAttachmentDirectory(made.directory);
    return std::unexpected(std::move(error));
  };
  std::size_t total = 0;
  int position = 0;
  for (const Json& item : inline_) {
    // Counted before the skips below, so the number in a file name is the item's place in the
    // list, even when earlier items were left out.
    ++position;
    if (!shared::hasMembers(item)) continue;
    const std::string name =
        safeOpenClawAttachmentFileName(shared::firstNonEmptyString(item, {"name", "fileName"}));
    const std::string content = StringArg(item, "content");
    if (content.empty()) continue;
    const shared::Result<std::string> bytes = decodeOpenClawInlineAttachmentContent(content);
    if (!bytes) return fail(invalidParams("OPENCLAW_ATTACHMENT_INVALID_BASE64: " + name));
    // The limits apply to decoded bytes and include their own value: exactly 10 MiB passes.
    if (bytes->size() > openClawInlineAttachmentMaxFileBytes) {
      return fail(invalidParams("OPENCLAW_ATTACHMENT_FILE_TOO_LARGE: " + name));
    }
    total += bytes->size();
    // Checked before writing. With three files of 10 MiB the third brings the total to 30 MiB,
    // over the 25 allowed, and the two already written are removed.
    if (total > openClawInlineAttachmentMaxTotalBytes) {
      return fail(invalidParams("OPENCLAW_ATTACHMENT_TOTAL_TOO_LARGE"));
    }
    // The number keeps equal names apart, as the exclusive create needs: two "a.txt" become
    // "01-a.txt" and "02-a.txt". It also makes a name like ".." an ordinary one.
    const std::string fileName = fmt::format("{:02}-{}", position, name);
    const fs::path path = made.directory / fileName;
    if (auto written = writeNewFile(directory->get(), fileName, *bytes, path); !written) {
      return fail(failed("OPENCLAW_ATTACHMENT_WRITE_FAILED: " + written.error()));
    }
    made.entries.push_back({{"name", name},
                            {"description", shared::firstNonEmptyString(item, {"mimeType", "description"})},
                            {"path", path.string()},
                            {"sizeBytes", bytes->size()},
                            {"source", "inlineAttachment"}});
  }
  return made;
}

bool openClawSafeAttachmentCleanupPath(std::string_view workingDirectory,
                                       std::string_view attachmentDirectory) {
  // Both paths are made absolute and cleaned before the comparison, so a ".." cannot lead out of
  // the root unnoticed. The file system's links are not looked at.
  const std::string base = absolutePath(shared::trimView(workingDirectory));
  const std::string directory = absolutePath(shared::trimView(attachmentDirectory));
  // A blank working directory is refused rather than taken as the current one.
  if (shared::trimView(workingDirectory).empty() || base.empty() || directory.empty()) return false;
  const std::string root = cleanPath(base + "/" + kAttachmentsRoot + "/" + kAttachmentsDir);
  // The slash after the root keeps a sibling such as "attachments-old" from matching.
  return directory.starts_with(root + "/") && directory.size() > root.size() + 1;
}

void removeTurnAttachmentDirectory(const fs::path& directory) {
  const fs::path attachments = directory.parent_path();
  const fs::path base = attachments.parent_path().parent_path();
  // Paths without the two fixed names above the last element are ignored, as is the empty path of
  // a turn that made no directory.
  if (directory.empty() || attachments.filename() != kAttachmentsDir ||
      attachments.parent_path().filename() != kAttachmentsRoot) {
    return;
  }
  // A relative ".quillmesh/attachments/t" has an empty base, meaning the current directory. Links
  // in the base itself are followed, as they were on creation.
  const UniqueFd baseFd(::open(base.empty() ? "." : base.c_str(), kDirectoryFlags));
  if (!baseFd) return;
  const UniqueFd root = enter(baseFd.get(), kAttachmentsRoot, false, false);
  if (!root) return;
  const UniqueFd parent = enter(root.get(), kAttachmentsDir, false, false);
  if (!parent) return;
  removeEntry(parent.get(), directory.filename().c_str(), 0);
}

}  // namespace quillmesh::tasks
