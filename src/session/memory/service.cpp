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

// Whether the verdict on the directory's notes may be kept. A refused directory is logged on every
// turn, and a key must stay small.
bool rememberable(std::string_view directory) {
  return directory.empty() || (directory.starts_with('/') && directory.size() < PATH_MAX);
}

// The project's files are left empty for a refused directory. `notes` is the home's directory of
// notes.
MemoryFiles locate(const fs::path& notes, std::string_view directory) {
  MemoryFiles files{.global = notes / "memory.md"};
  if (refuseRelative(directory)) return files;
  files.projectHome = notes / "projects" / (projectNameFromWorkingDirectory(directory) + ".md");
  // So long a directory cannot be made, and a path takes memory for each of its elements.
  if (directory.size() < PATH_MAX) {
    files.projectLocal = (fs::path(directory) / ".quillmesh" / "memory.md").lexically_normal();
  }
  return files;
}

bool allKnownMissing(const MemoryFiles& files) {
  return knownMissing(files.global) && knownMissing(files.projectHome) &&
         knownMissing(files.projectLocal);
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

Service::Service(shared::Runtime& runtime, const std::string& homeDir, Timings timings)
    : runtime_(runtime),
      timings_(std::move(timings)),
      notes_((fs::path(homeDir) / "self-improving").lexically_normal()),
      withoutNotes_(kMaxMissingDirectories) {}

// Every turn comes by here, mostly for a directory without notes. Another process's new notes are
// seen once the recheck time has passed, as with a file system's attribute cache; the bridge's own
// are seen by the next turn.
shared::awaitable<LoadResult> Service::Load(std::string workingDirectory) const {
  const std::string_view directory = shared::trimView(workingDirectory);
  if (knownWithoutNotes(directory)) co_return LoadResult();
  bool mine = false;
  if (rememberable(directory)) {
    if (const std::shared_ptr<shared::Event> other = lookingFor(directory, mine)) {
      co_await other->wait();
      if (knownWithoutNotes(directory)) co_return LoadResult();
    }
  }
  const shared::Defer done([&] {
    if (mine) lookedFor(directory);
  });
  const std::uint64_t before = generation();
  const MemoryFiles files = locate(notes_, directory);
  // A change of threads would be a quarter of what a turn costs.
  if (!allKnownMissing(files)) {
    bool allAbsent = false;
    LoadResult notes = co_await runtime_.blocking([&] {
      LoadResult read = readNotes(files);
      allAbsent = read.Sources.empty() && absent(files.global) && absent(files.projectHome) &&
                  absent(files.projectLocal);
      return read;
    });
    if (!allAbsent) co_return notes;
  }
  if (rememberable(directory)) rememberWithoutNotes(directory, before);
  co_return LoadResult();
}

shared::awaitable<shared::Result<>> Service::RecordSuccess(std::string workingDirectory,
                                                           SuccessEntry entry) const {
  const std::string_view directory = shared::trimView(workingDirectory);
  if (directory.empty()) co_return shared::Result<>();
  shared::Result<> written = co_await runtime_.blocking([&] {
    return appendEntry(locate(notes_, directory), formatEntry(entry, shared::systemNow()));
  });
  // The entry may have gone to the notes of any directory of the same project name.
  forgetWithoutNotes();
  co_return written;
}

bool Service::knownWithoutNotes(std::string_view directory) const {
  const shared::SteadyTime now = timings_.now();
  const std::lock_guard lock(mu_);
  const shared::SteadyTime* until = withoutNotes_.find(directory);
  if (until == nullptr) return false;
  if (now < *until) return true;
  withoutNotes_.erase(directory);
  return false;
}

void Service::rememberWithoutNotes(std::string_view directory, std::uint64_t generation) const {
  const shared::SteadyTime until = timings_.now() + timings_.missingRecheck;
  const std::lock_guard lock(mu_);
  if (writes_ == generation) withoutNotes_.put(directory, until);
}

std::uint64_t Service::generation() const {
  const std::lock_guard lock(mu_);
  return writes_;
}

std::shared_ptr<shared::Event> Service::lookingFor(std::string_view directory, bool& mine) const {
  const std::lock_guard lock(mu_);
  const auto [entry, added] = looking_.try_emplace(std::string(directory));
  if (!added) return entry->second;
  entry->second = std::make_shared<shared::Event>();
  mine = true;
  return nullptr;
}

void Service::lookedFor(std::string_view directory) const {
  std::shared_ptr<shared::Event> looked;
  {
    const std::lock_guard lock(mu_);
    const auto entry = looking_.find(std::string(directory));
    looked = std::move(entry->second);
    looking_.erase(entry);
  }
  looked->set();
}

void Service::forgetWithoutNotes() const {
  const std::lock_guard lock(mu_);
  ++writes_;
  withoutNotes_.clear();
}

}  // namespace quillmesh::session::memory
