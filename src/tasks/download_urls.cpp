#include "tasks/download_urls.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "session/artifacts.h"
#include "shared/args.h"
#include "shared/crypto.h"
#include "shared/text.h"
#include "shared/url.h"

namespace quillmesh::tasks {
namespace {

namespace urls = boost::urls;
using shared::Json;
using shared::StringArg;
using shared::trimView;

std::string formEncode(std::string_view value) {
  urls::encoding_opts options;
  options.space_as_plus = true;
  return urls::encode(value, urls::unreserved_chars, options);
}

struct Secret {
  std::string value;
  bool isAuthToken = false;
};

Secret signingSecret(const shared::Env& env) {
  for (const char* key :
       {"QUILLMESH_ARTIFACT_DOWNLOAD_SIGNING_SECRET", "BRIDGE_ARTIFACT_SIGNING_SECRET"}) {
    if (std::string value = env.EnvOrDefault(key); !value.empty()) return {std::move(value)};
  }
  std::string token = env.EnvOrDefault("BRIDGE_AUTH_TOKEN");
  const bool isAuthToken = !token.empty();
  return {std::move(token), isAuthToken};
}

// The public base with the endpoint's path and without query or fragment; empty when it names no
// scheme and host.
std::string downloadEndpoint(const shared::Env& env) {
  std::string base = env.EnvOrDefault(
      "QUILLMESH_BRIDGE_PUBLIC_URL",
      env.EnvOrDefault("BRIDGE_PUBLIC_URL", ArtifactDownloadSigner::kDefaultPublicBaseURL));
  if (!base.contains("://")) base.insert(0, "https://");
  const auto parsed = urls::parse_uri(base);
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty() ||
      !shared::urlReadWhole(*parsed)) {
    return "";
  }
  return fmt::format("{}://{}{}{}", parsed->scheme(), parsed->encoded_authority(),
                     shared::trimRight(parsed->encoded_path(), "/"), kArtifactDownloadPath);
}

}  // namespace

std::string safeOpenClawArtifactDownloadRelativePath(std::string_view rawPath) {
  std::string path = shared::trim(rawPath);
  if (path.empty() || path.contains('\0')) return "";
  std::ranges::replace(path, '\\', '/');
  if (path.starts_with('/')) return "";
  for (const std::string_view segment : shared::split(path, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return "";
  }
  return path;
}

std::string safeOpenClawArtifactDownloadArtifactScope(std::string_view rawScope) {
  std::string scope = safeOpenClawArtifactDownloadRelativePath(rawScope);
  const std::vector<std::string_view> segments = shared::split(scope, '/');
  if (segments.size() != 3 || segments[0] != "tasks") return "";
  return scope;
}

ArtifactDownloadSigner::ArtifactDownloadSigner(const shared::Env& env, shared::SystemClock clock)
    : clock_(std::move(clock)),
      secret_(signingSecret(env).value),
      secretIsAuthToken_(signingSecret(env).isAuthToken),
      endpoint_(downloadEndpoint(env)) {}

std::string ArtifactDownloadSigner::signOpenClawArtifactDownload(std::string_view sessionKey,
                                                                 std::string_view runID,
                                                                 std::string_view artifactScope,
                                                                 std::string_view relativePath,
                                                                 std::string_view expires) const {
  if (secret_.empty()) return "";
  const std::string scope = safeOpenClawArtifactDownloadArtifactScope(artifactScope);
  const std::string path = safeOpenClawArtifactDownloadRelativePath(relativePath);
  const std::string_view fields[] = {trimView(sessionKey), trimView(runID), scope, path,
                                     trimView(expires)};
  if (std::ranges::any_of(fields, shared::hasControlCharacter)) return "";
  return shared::hmacSHA256(secret_, fmt::to_string(fmt::join(fields, "\n")));
}

bool ArtifactDownloadSigner::validOpenClawArtifactDownloadSignature(
    std::string_view sessionKey, std::string_view runID, std::string_view artifactScope,
    std::string_view relativePath, std::string_view expires, std::string_view signature) const {
  const std::string expected =
      signOpenClawArtifactDownload(sessionKey, runID, artifactScope, relativePath, expires);
  const std::optional<std::string> given = shared::hexDecode(signature);
  if (expected.empty() || !given || given->empty()) return false;
  return shared::constantTimeEquals(expected, *given);
}

std::string ArtifactDownloadSigner::openClawArtifactDownloadURL(
    std::string_view sessionKey, std::string_view runID, std::string_view artifactScope,
    std::string_view relativePath) const {
  sessionKey = trimView(sessionKey);
  runID = trimView(runID);
  const std::string scope = safeOpenClawArtifactDownloadArtifactScope(artifactScope);
  const std::string path = safeOpenClawArtifactDownloadRelativePath(relativePath);
  if ((scope.empty() && !trimView(artifactScope).empty()) || sessionKey.empty() || runID.empty() ||
      path.empty() || endpoint_.empty()) {
    return "";
  }

  const auto now = std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch());
  const std::string expires = fmt::format_int((now + openClawArtifactDownloadTTL).count()).str();
  const std::string mac = signOpenClawArtifactDownload(sessionKey, runID, scope, path, expires);
  if (mac.empty()) return "";
  return fmt::format("{}?artifactScope={}&expires={}&relativePath={}&runId={}&sessionKey={}&sig={}",
                     endpoint_, formEncode(scope), expires, formEncode(path), formEncode(runID),
                     formEncode(sessionKey), shared::hexEncode(mac));
}

void ArtifactDownloadSigner::decorateOpenClawArtifactDownloadURLs(Json& result,
                                                                  std::string_view sessionKey,
                                                                  std::string_view runID) const {
  if (!result.is_object() || trimView(sessionKey).empty() || trimView(runID).empty()) return;
  const std::string resultScope =
      safeOpenClawArtifactDownloadArtifactScope(StringArg(result, "artifactScope"));
  for (const std::string_view key : session::kArtifactListKeys) {
    const auto list = result.find(key);
    if (list == result.end() || !list->is_array()) continue;
    for (Json& artifact : *list) {
      decorateOpenClawArtifactDownloadURL(artifact, sessionKey, runID, resultScope);
    }
  }
}

void ArtifactDownloadSigner::decorateOpenClawArtifactDownloadURL(
    Json& artifact, std::string_view sessionKey, std::string_view runID,
    std::string_view resultArtifactScope) const {
  if (!artifact.is_object()) return;
  const std::string path = safeOpenClawArtifactDownloadRelativePath(
      shared::firstNonEmptyString(artifact, {"relativePath", "path", "name"}));
  if (path.empty()) return;
  std::string scope =
      safeOpenClawArtifactDownloadArtifactScope(StringArg(artifact, "artifactScope"));
  if (scope.empty()) scope = resultArtifactScope;

  std::string url = openClawArtifactDownloadURL(sessionKey, runID, scope, path);
  if (url.empty()) return;
  artifact["relativePath"] = path;
  if (!scope.empty()) artifact["artifactScope"] = scope;
  artifact["downloadUrl"] = std::move(url);
  artifact.erase("downloadURL");
  artifact.erase("download_url");
}

}  // namespace quillmesh::tasks
