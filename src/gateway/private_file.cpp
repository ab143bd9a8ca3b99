#include "gateway/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/async.h"

namespace quillmesh::gateway {
namespace {

namespace fs = std::filesystem;
using shared::Result;

constexpr std::size_t kMaxFileBytes = 1 << 20;

std::unexpected<shared::Error> lastError(std::string_view call) {
  return shared::fail("{}: {}", call, std::generic_category().message(errno));
}

Result<> makeDirectories(const fs::path& directory) {
  fs::path current;
  for (const fs::path& name : directory) {
    current /= name;
    if (::access(current.c_str(), F_OK) == 0) continue;
    if (::mkdir(current.c_str(), S_IRWXU) != 0 && errno != EEXIST) return lastError("mkdir");
  }
  return {};
}

Result<> writeDurably(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) return lastError("write");
    content.remove_prefix(written);
  }
  if (::fsync(fd) != 0) return lastError("fsync");
  return {};
}

// Makes a rename survive a power cut, on the file systems that can.
void syncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::string> readPrivateFile(const fs::path& path) {
  // Without O_NONBLOCK, opening a pipe would wait for its writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return "";
  if (fd < 0) return lastError("open");
  const shared::Defer close([&] { ::close(fd); });

  // Such as /dev/null, which a rename would replace.
  std::error_code ignored;
  if (!fs::is_regular_file(path, ignored)) return shared::fail("not a regular file");

  std::string content;
  for (char buffer[4096]; content.size() <= kMaxFileBytes;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) return lastError("read");
    if (count == 0) return content;
    content.append(buffer, count);
  }
  return shared::fail("file too large");
}

Result<> writePrivateFile(const fs::path& path, std::string_view content) {
  // Resolved, so that a symbolic link stays one.
  std::error_code error;
  const fs::path target = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) return shared::fail("{}", error.message());
  if (Result<> made = makeDirectories(target.parent_path()); !made) return made;

  std::string temporary = target.native() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // with mode 0600
  if (fd < 0) return lastError("open");
  Result<> done = writeDurably(fd, content);
  ::close(fd);
  if (done && ::rename(temporary.c_str(), target.c_str()) != 0) done = lastError("rename");
  if (!done) {
    ::unlink(temporary.c_str());
    return done;
  }
  syncDirectory(target.parent_path());
  return {};
}

}  // namespace quillmesh::gateway
