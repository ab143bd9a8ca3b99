/*
 * Reads and appends to files through system calls, so that odd paths and file types end in an
 * empty text or an error. makeDirectory yields the descriptor below which appendTo opens its file.
 * failure words the current errno, so it has to follow the failed call directly.
 */
#include "session/memory/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <optional>

namespace quillmesh::session::memory {
namespace {

namespace fs = std::filesystem;
using shared::UniqueFd;

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

// The system would end such a path at the NUL, and so reach a file that is no memory file.
bool holdsNul(const fs::path& path) { return path.native().contains('\0'); }

UniqueFd openAt(int directory, const fs::path& path, int flags) {
  if (holdsNul(path)) {
    errno = EINVAL;
    return {};
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; the mode matters only with
  // O_CREAT.
  return UniqueFd(
      ::openat(directory, path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kFileMode));
}

// None when the descriptor is not that of a regular file.
std::optional<std::size_t> regularFileSize(const UniqueFd& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status.st_size;
}

auto failure(std::string_view action, const fs::path& path) {
  return shared::fail("{} {}: {}", action, path.native(), std::system_category().message(errno));
}

}  // namespace

bool knownMissing(const fs::path& file) {
  const open_how how{.flags = O_PATH | O_CLOEXEC, .resolve = RESOLVE_CACHED};
  const UniqueFd fd(::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how));
  // RESOLVE_CACHED answers from the kernel's cache or fails with EAGAIN, so false means only that
  // absence is not known.
  return !fd && errno == ENOENT;
}

bool absent(const fs::path& file) {
  struct stat status {};
  // lstat sees a dangling link as present, and errors such as EACCES do not count as absence.
  return holdsNul(file) || (::lstat(file.c_str(), &status) != 0 && errno == ENOENT);
}

std::string readTail(const fs::path& file, std::size_t limit) {
  const UniqueFd fd = openAt(AT_FDCWD, file, O_RDONLY);
  const std::size_t size = fd ? regularFileSize(fd).value_or(0) : 0;
  if (size == 0) return "";
  std::string text(std::min(size, limit), '\0');
  // With 10 bytes and a limit of 4 this reads from offset 6. If the tail then holds no newline,
  // find gives npos and all of it is erased.
  const ssize_t count = ::pread(fd.get(), text.data(), text.size(), size - text.size());
  text.resize(std::max<ssize_t>(count, 0));
  // The rest of a cut line could pass for a preference.
  if (size > limit) text.erase(0, text.find('\n'));
  return text;
}

shared::Result<UniqueFd> makeDirectory(const fs::path& directory, Symlink last) {
  fs::path prefix;
  for (const fs::path& name : directory) {
    prefix /= name;
    if (holdsNul(name) || (::mkdir(prefix.c_str(), kDirectoryMode) != 0 && errno != EEXIST)) break;
  }
  // This open decides: a path that mkdir could not make, or a file that it met with EEXIST, fails
  // here. O_NOFOLLOW covers the last name alone.
  UniqueFd fd = openAt(AT_FDCWD, directory,
                       O_PATH | O_DIRECTORY | (last == Symlink::Refuse ? O_NOFOLLOW : 0));
  if (!fd) return failure("mkdir", directory);
  return fd;
}

shared::Result<> appendTo(const UniqueFd& directory, const fs::path& name, std::string_view text) {
  UniqueFd fd = openAt(directory.get(), name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
  if (!fd) return failure("open", name);
  if (!regularFileSize(fd)) return shared::fail("open {}: not a regular file", name.native());
  const ssize_t written = ::write(fd.get(), text.data(), text.size());
  if (written < 0) return failure("write", name);
  if (written != std::ssize(text)) return shared::fail("write {}: short write", name.native());
  // release comes first, so that the destructor does not close the descriptor again; close itself
  // can report a late write error.
  if (::close(fd.release()) != 0) return failure("close", name);
  return {};
}

}  // namespace quillmesh::session::memory
