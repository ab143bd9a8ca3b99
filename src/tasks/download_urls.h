// Signed, expiring URLs through which clients fetch the files of a gateway task from the bridge.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shared/clock.h"
#include "shared/env.h"
#include "shared/json.h"

namespace quillmesh::tasks {

// The lifetime of a download URL.
inline constexpr std::chrono::seconds openClawArtifactDownloadTTL{86400};

inline constexpr std::string_view kArtifactDownloadPath = "/artifacts/openclaw/download";

// The relative path of a file inside its scope, backslashes turned into slashes; empty when the
// path is blank, absolute, holds a NUL or has an empty, "." or ".." element.
std::string safeOpenClawArtifactDownloadRelativePath(std::string_view rawPath);

// "tasks/<session key>/<run id>" under the same rule; empty for anything else.
std::string safeOpenClawArtifactDownloadArtifactScope(std::string_view rawScope);

// Makes and checks signed download URLs. The settings are read once, at construction:
//   public base URL  QUILLMESH_BRIDGE_PUBLIC_URL, BRIDGE_PUBLIC_URL, else kDefaultPublicBaseURL
//   signing secret   QUILLMESH_ARTIFACT_DOWNLOAD_SIGNING_SECRET, BRIDGE_ARTIFACT_SIGNING_SECRET,
//                    BRIDGE_AUTH_TOKEN; without one no URL is made and no signature verifies.
// Immutable and thread-safe.
//
// A signature covers the session key, run id, scope, path and expiry joined by line feeds, so a
// field holding a control character could pose as two fields: such fields are never signed, and
// never verify.
class ArtifactDownloadSigner {
 public:
  // Under a reserved name, so that nobody can come to own the links of an unconfigured bridge.
  static constexpr std::string_view kDefaultPublicBaseURL = "https://bridge.quillmesh.example";

  // `clock` gives "now" for the expiry of the URLs made.
  explicit ArtifactDownloadSigner(const shared::Env& env,
                                  shared::SystemClock clock = shared::systemNow);

  // Whether a signing secret is set, and whether it is the clients' bearer token for want of a
  // secret of its own.
  bool hasSigningSecret() const { return !secret_.empty(); }
  bool signsWithSharedAuthToken() const { return secretIsAuthToken_; }

  // The URL of one file, valid for openClawArtifactDownloadTTL; empty when none can be made (no
  // secret, unusable base URL, blank key or run id, refused path, or a non-empty scope refused).
  std::string openClawArtifactDownloadURL(std::string_view sessionKey, std::string_view runID,
                                          std::string_view artifactScope,
                                          std::string_view relativePath) const;

  // Gives every object entry of the result's "artifacts", "files" and "attachments" lists its URL,
  // in place. An entry for which no URL can be made is left exactly as it was.
  void decorateOpenClawArtifactDownloadURLs(shared::Json& result, std::string_view sessionKey,
                                            std::string_view runID) const;

  // Whether `signature` (hexadecimal, either case) signs the fields, which are normalised as for
  // signing; `expires` is the text as received. Compared in constant time.
  bool validOpenClawArtifactDownloadSignature(std::string_view sessionKey, std::string_view runID,
                                              std::string_view artifactScope,
                                              std::string_view relativePath,
                                              std::string_view expires,
                                              std::string_view signature) const;

 private:
  // The raw MAC over the normalised fields; empty without a secret or for a field that holds a
  // control character.
  std::string signOpenClawArtifactDownload(std::string_view sessionKey, std::string_view runID,
                                           std::string_view artifactScope,
                                           std::string_view relativePath,
                                           std::string_view expires) const;
  void decorateOpenClawArtifactDownloadURL(shared::Json& artifact, std::string_view sessionKey,
                                           std::string_view runID,
                                           std::string_view resultArtifactScope) const;

  const shared::SystemClock clock_;
  const std::string secret_;
  const bool secretIsAuthToken_;
  // The URL without its query; empty when the base URL is unusable.
  const std::string endpoint_;
};

}  // namespace quillmesh::tasks
