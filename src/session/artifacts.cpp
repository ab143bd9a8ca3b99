/*
 * Turns the file entries that a result lists into uniform ones with a relative path, and writes a
 * session's stored record back into a result. An entry's path comes from its own fields or else
 * from its download URL, and either way ends in safeArtifactRelativePath, which resolves dots and
 * cuts off the working directory. An empty path means refusal: normalizeArtifactPayload turns it
 * into null, and extractArtifactPayloads skips that entry.
 */
#include "session/artifacts.h"

#include <boost/url/parse.hpp>

#include "shared/args.h"
#include "shared/crypto.h"
#include "shared/json_members.h"
#include "shared/text.h"
#include "shared/url_escape.h"

namespace quillmesh::session {
namespace {

using shared::Json;
using shared::StringArg;
using shared::trimView;

using Elements = std::vector<std::string_view>;

// The elements of a path with "." and ".." resolved; none when a relative path leaves its start.
std::optional<Elements> cleanElements(std::string_view path) {
  // The elements are views into `path`, so the text behind it must outlive them. "a/./b//../c"
  // gives a and c; "/../a" gives a, since nothing lies above an absolute start; "a/../../b" gives
  // none.
  Elements elements;
  for (const std::string_view element : shared::split(path, '/')) {
    if (element != "..") {
      if (!element.empty() && element != ".") elements.push_back(element);
    } else if (!elements.empty()) {
      elements.pop_back();
    } else if (!path.starts_with('/')) {
      return std::nullopt;
    }
  }
  return elements;
}

std::string_view lastElement(std::string_view path) {
  path = shared::trimRight(path, "/");
  return path.substr(path.rfind('/') + 1);
}

// The decoded path of a URL reference; none when it is not one. Agents put file names into URLs as
// they are, so blanks and the like are escaped before the strict parser sees them.
std::optional<std::string> pathOfURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // `start` is where the path begins. In "//host/a b" the first slash opens an authority, so the
  // search goes on behind it and finds 6.
  std::size_t start = std::min(url.find('/'), url.size());
  if (url.substr(start).starts_with("//")) start = std::min(url.find('/', start + 2), url.size());
  std::string escaped(url.substr(0, start));
  // A prefix with neither a scheme's colon nor "//" belongs to the path, as "my docs" does in "my
  // docs/a.txt", so it is dropped here and escaped with the rest.
  if (!escaped.contains(':') && !escaped.starts_with("//")) escaped.clear();
  // Percent signs stay as they are, or an escape already there, such as "%20", would be escaped
  // twice.
  escaped += shared::escapeForURL(url.substr(escaped.size()), "/%");

  const auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return std::nullopt;
  // A URL with a scheme but no absolute path names no file; the empty path, unlike none, lets the
  // caller make up a name.
  return parsed->has_scheme() && !parsed->is_path_absolute() ? "" : parsed->path();
}

std::string artifactRelativePathFromDownloadURL(std::string_view url) {
  const std::optional<std::string> path = pathOfURL(url);
  if (!path) return "";
  // The path is decoded by now, so an escaped slash separates too: "a%2Fb.txt" gives "b.txt".
  const std::string_view name = trimView(lastElement(*path));
  if (!name.empty() && name != ".") return std::string(name);
  // The hash covers the whole URL, query included, so the same URL gets the same name each time.
  return fmt::format("artifact-{}.bin", shared::hexEncode(shared::sha256(url).substr(0, 6)));
}

std::string artifactDownloadURL(const Json& artifact) {
  return shared::firstNonEmptyString(artifact, {"downloadUrl", "downloadURL", "download_url"});
}

// Null when the entry has no safe path.
Json normalizeArtifactPayload(const Json& item, std::string_view remoteWorkingDirectory) {
  const std::string path = normalizedArtifactRelativePath(item, remoteWorkingDirectory);
  if (path.empty()) return nullptr;
  const std::string url = artifactDownloadURL(item);

  Json entry = item;
  entry["relativePath"] = path;
  if (!url.empty()) {
    entry["downloadUrl"] = url;
    entry.erase("downloadURL");
    entry.erase("download_url");
  }
  if (StringArg(entry, "label").empty()) entry["label"] = lastElement(path);
  if (StringArg(entry, "contentType").empty()) entry["contentType"] = artifactContentType(path);
  return entry;
}

void stripEntries(Json& list) {
  if (!list.is_array()) return;
  for (Json& entry : list) {
    if (!entry.is_object()) continue;
    entry.erase("content");
    entry.erase("encoding");
  }
}

// Equal texts are left as they are: from one turn of a session to the next most are (its ids, the
// empty fields), and a swap of two short texts costs several times their comparison.
void swapTexts(std::string& a, std::string& b) noexcept {
  if (a != b) a.swap(b);
}

}  // namespace

void ArtifactRecord::swap(ArtifactRecord& other) noexcept {
  swapTexts(SessionID, other.SessionID);
  swapTexts(ThreadID, other.ThreadID);
  swapTexts(ResultSummary, other.ResultSummary);
  Artifacts.swap(other.Artifacts);
  swapTexts(RemoteWorkingDirectory, other.RemoteWorkingDirectory);
  swapTexts(RemoteWorkspaceRefKind, other.RemoteWorkspaceRefKind);
  std::swap(UpdatedAt, other.UpdatedAt);
}

ArtifactListMembers artifactListMembers(const Json& result) {
  return shared::membersNamed(result, kArtifactListKeys);
}

// Duplicates are kept: a file named in two lists gives two entries. Without lists the answer is an
// empty array, not null.
Json extractArtifactPayloads(const Json& result, std::string_view remoteWorkingDirectory) {
  Json entries = Json::array();
  for (const Json* list : artifactListMembers(result)) {
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& item : *list) {
      Json entry = normalizeArtifactPayload(item, remoteWorkingDirectory);
      if (!entry.is_null()) entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::string normalizedArtifactRelativePath(const Json& item,
                                           std::string_view remoteWorkingDirectory) {
  // The first non-empty field decides alone. If it is "../x", the entry is refused, and its
  // download URL is not tried.
  std::string path = shared::firstNonEmptyString(item, {"relativePath", "path", "name"});
  if (path.empty()) {
    const std::string url = artifactDownloadURL(item);
    if (!url.empty()) path = artifactRelativePathFromDownloadURL(url);
  }
  return safeArtifactRelativePath(remoteWorkingDirectory, path);
}

std::string safeArtifactRelativePath(std::string_view root, std::string_view rawPath) {
  const std::string_view path = trimView(rawPath);
  std::optional<Elements> elements = cleanElements(path);
  if (!elements || path.contains('\0')) return "";
  // An absolute path is compared with the root element by element: below "/work",
  // "/work/out/../a.txt" gives "a.txt", while "/workspace/a.txt" is refused. The root itself gives
  // an empty text too.
  if (path.starts_with('/')) {
    root = trimView(root);
    if (!root.starts_with('/')) return "";
    // The dereference holds because an absolute path never yields none.
    const Elements base = *cleanElements(root);
    const auto [inBase, inPath] = std::ranges::mismatch(base, *elements);
    if (inBase != base.end()) return "";
    elements->erase(elements->begin(), inPath);
  }
  return fmt::to_string(fmt::join(*elements, "/"));
}

std::string_view artifactContentType(std::string_view relativePath) {
  constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {".md", "text/plain"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"}};
  const std::string path = shared::toLower(relativePath);
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

// Empty fields of the record leave the result's own values in place. A filled list replaces
// "artifacts" whole, while "files" and "attachments" stay.
void applyArtifactRecord(Json& result, const ArtifactRecord& record) {
  const auto setText = [&](const char* key, const std::string& text) {
    if (!text.empty()) result[key] = text;
  };
  setText("remoteWorkingDirectory", record.RemoteWorkingDirectory);
  setText("remoteWorkspaceRefKind", record.RemoteWorkspaceRefKind);
  if (StringArg(result, "resultSummary").empty()) setText("resultSummary", record.ResultSummary);
  if (!record.Artifacts.empty()) result["artifacts"] = record.Artifacts;
}

void stripOpenClawArtifactInlineContent(Json& result) {
  for (const std::string_view key : kArtifactListKeys) {
    if (const auto list = result.find(key); list != result.end()) stripEntries(*list);
  }
}

void stripOpenClawArtifactInlineContent(ArtifactRecord& record) { stripEntries(record.Artifacts); }

}  // namespace quillmesh::session
