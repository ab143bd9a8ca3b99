// The files that a result names in its "artifacts", "files" and "attachments" lists. Everything
// here is lexical: nothing looks at a file system.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "shared/clock.h"
#include "shared/json.h"

namespace quillmesh::session {

inline constexpr std::string_view kArtifactListKeys[] = {"artifacts", "files", "attachments"};

// The members of `result` that kArtifactListKeys name, whatever they hold, in that order; null where
// there is none, and all null unless `result` is an object. One pass over the members, where a
// lookup of each key would make three.
using ArtifactListMembers = std::array<const shared::Json*, std::size(kArtifactListKeys)>;
ArtifactListMembers artifactListMembers(const shared::Json& result);

// What the latest result of a session produced.
struct ArtifactRecord {
  std::string SessionID;
  std::string ThreadID;
  std::string ResultSummary;
  shared::Json Artifacts = shared::Json::array();  // normalised entries
  std::string RemoteWorkingDirectory;
  std::string RemoteWorkspaceRefKind;
  shared::SystemTime UpdatedAt;

  // Member by member: std::swap's three moves of the whole record are many times the code. Texts
  // that are equal stay where they are, with their room.
  void swap(ArtifactRecord& other) noexcept;
};

// The entries of all three lists as one list of copies, each with a safe relativePath, a label, a
// contentType and one spelling of downloadUrl. An entry without a safe path is left out.
shared::Json extractArtifactPayloads(const shared::Json& result,
                                     std::string_view remoteWorkingDirectory);

// The relativePath that those copies give an entry, read without copying it; empty when the entry
// is left out.
std::string normalizedArtifactRelativePath(const shared::Json& item,
                                           std::string_view remoteWorkingDirectory);

// `rawPath` cleaned and relative to `root`; empty when it does not name something below the root.
std::string safeArtifactRelativePath(std::string_view root, std::string_view rawPath);

// The media type that a path's extension stands for.
std::string_view artifactContentType(std::string_view relativePath);

// Writes what the record knows into the object `result`, whose own resultSummary stays.
void applyArtifactRecord(shared::Json& result, const ArtifactRecord& record);

// Removes "content" and "encoding" from the entries of a result's lists, or of a record.
void stripOpenClawArtifactInlineContent(shared::Json& result);
void stripOpenClawArtifactInlineContent(ArtifactRecord& record);

}  // namespace quillmesh::session
