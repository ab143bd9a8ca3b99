#include "session/memory/service.h"

#include <climits>

#include "session/memory/files.h"
#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::session::memory {
namespace {

namespace fs = std::filesystem;

struct MemoryFiles {
  fs::path global;
  fs::path projectHome;
  fs::path projectLocal;
};

// Never holds a separator, so that it cannot lead out of the directory of the projects' notes.
std::string projectNameFromWorkingDirectory(std::string_view directory) {
  directory = shared::trimRight(directory, "/");
  return shared::trim(directory.substr(directory.rfind('/') + 1));
}

// A relative directory would be one under the bridge's own working directory, which no client
// can know. Logs why it is refused.
bool refuseRelative(std::string_view directory) {
  if (directory.empty() || directory.starts_with('/')) return false;
  shared::logf(
      "level=warn component=memory event=working_directory_refused workingDirectory={} "
      "reason=\"not an absolute path\"",
      shared::quote(directory));
  return true;
}

// The project's files are left empty for a refused directory.
MemoryFiles locate(const fs::path& home, std::string_view directory) {
  const fs::path notes = (home / "self-improving").lexically_normal();
  MemoryFiles files{.global = notes / "memory.md"};
  if (refuseRelative(directory)) return files;
  files.projectHome = notes / "projects" / (projectNameFromWorkingDirectory(directory) + ".md");
  // So long a directory cannot be made, and a path takes memory for each of its elements.
  if (directory.size() < PATH_MAX) {
    files.projectLocal = (fs::path(directory) / ".quillmesh" / "memory.md").lexically_normal();
  }
  return files;
}

void addSource(LoadResult& result, const fs::path& file, const std::string& scope) {
  const std::string text = sanitizeMemoryText(readTail(file, Service::kMaxReadBytes));
  if (text.empty()) return;
  if (!result.Sources.empty()) result.MergedText += "\n\n";
  result.MergedText += fmt::format("## {}\n{}", scope, text);
  result.Sources.push_back({file, scope});
  mergePreferences(result.Preferences, parsePreferences(text));
  if (scope != "global") result.ProjectFiles.push_back(file);
}

LoadResult readNotes(const MemoryFiles& files) {
  LoadResult result;
  addSource(result, files.global, "global");
  addSource(result, files.projectHome, "project-home");
  addSource(result, files.projectLocal, "project-local");
  return result;
}

shared::Result<> appendEntry(const MemoryFiles& files, std::string_view entry) {
  if (files.projectHome.empty()) return shared::fail("the working directory is not absolute");
  if (!files.projectLocal.empty()) {
    if (const auto local = makeDirectory(files.projectLocal.parent_path(), Symlink::Refuse)) {
      return appendTo(*local, files.projectLocal.filename(), entry);
    }
  }
  const auto projects = makeDirectory(files.projectHome.parent_path(), Symlink::Follow);
  if (!projects) return shared::errorOf(projects);
  return appendTo(*projects, files.projectHome.filename(), entry);
}

}  // namespace

shared::awaitable<LoadResult> Service::Load(std::string workingDirectory) const {
  const MemoryFiles files = locate(homeDir_, shared::trimView(workingDirectory));
  // Every turn comes by here, and a change of threads would be a quarter of what it costs.
  if (knownMissing(files.global) && knownMissing(files.projectHome) &&
      knownMissing(files.projectLocal)) {
    co_return LoadResult();
  }
  co_return co_await runtime_.blocking([&] { return readNotes(files); });
}

shared::awaitable<shared::Result<>> Service::RecordSuccess(std::string workingDirectory,
                                                           SuccessEntry entry) const {
  const std::string_view directory = shared::trimView(workingDirectory);
  if (directory.empty()) co_return shared::Result<>();
  co_return co_await runtime_.blocking([&] {
    return appendEntry(locate(homeDir_, directory), formatEntry(entry, shared::systemNow()));
  });
}

}  // namespace quillmesh::session::memory
