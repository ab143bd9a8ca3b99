/*
 * Keeps files in memory and builds the replies to artifact reads from them. put() hashes and
 * encodes a file once; read() finds it by scope and path and adds its content if the caller's
 * limit allows. A mutex lets a test add files while a gateway is reading.
 */
#include "fakes/fake_artifact_files.h"

#include "session/artifacts.h"
#include "shared/args.h"
#include "shared/crypto.h"

namespace quillmesh::test {

using shared::StringArg;

void FakeArtifactFiles::put(const std::string& scope, const std::string& relativePath,
                            std::string content, std::string contentType) {
  if (contentType.empty()) contentType = session::artifactContentType(relativePath);
  // Encoding and hashing happen before the lock is taken, so a large file does not hold up
  // readers.
  File file{content.size(), shared::base64Encode(content),
            shared::hexEncode(shared::sha256(content)), std::move(contentType)};
  const std::lock_guard lock(mu_);
  files_.insert_or_assign(scope + "/" + relativePath, std::move(file));
}

FakeGateway::Answer FakeArtifactFiles::read(const Json& params) const {
  const std::string key = shared::firstNonEmptyString(params, {"openclawSessionKey", "sessionKey"});
  const std::string runID = StringArg(params, "runId");
  // Key "agent:main" and run "r1" give "tasks/agent:main/r1". Both go in as they are, so put()
  // must have used the same spelling.
  const std::string scope =
      StringArg(params, "artifactScope", fmt::format("tasks/{}/{}", key, runID));
  const std::string relativePath = StringArg(params, "relativePath");
  std::int64_t maxInline = shared::parsePositiveInt(shared::member(params, "maxInlineBytes"));
  // Without a positive limit, files of up to 64 MiB (67108864 bytes) are inlined.
  if (maxInline == 0) maxInline = 64 << 20;

  const std::lock_guard lock(mu_);
  const auto found = files_.find(scope + "/" + relativePath);
  if (found == files_.end()) {
    return FakeGateway::refuse("ARTIFACT_NOT_FOUND", "artifact not found: " + relativePath);
  }
  const File& file = found->second;
  // For "a/b.txt" the name is "b.txt". Without a slash rfind() gives npos, which + 1 wraps to 0,
  // so the whole path is the name.
  Json entry = {
      {"relativePath", relativePath},    {"name", relativePath.substr(relativePath.rfind('/') + 1)},
      {"artifactScope", scope},          {"scopeKind", "task"},
      {"sizeBytes", file.size},          {"sha256", file.sha256},
      {"contentType", file.contentType}, {"modifiedAtMs", 1'700'000'000'000}};
  // The limit applies to the raw size, not the longer base64 text, and is inclusive: 10 bytes pass
  // a limit of 10. A larger file still gets a successful reply, with its size and hash but a
  // warning instead of content.
  const bool inlined = static_cast<std::int64_t>(file.size) <= maxInline;
  if (inlined) {
    entry["encoding"] = "base64";
    entry["content"] = file.base64;
  }
  Json warnings = Json::array();
  if (!inlined) {
    warnings.push_back(
        fmt::format("artifact exceeds maxInlineBytes ({} > {})", file.size, maxInline));
  }
  return FakeGateway::ok({{"runId", runID},
                          {"openclawSessionKey", key},
                          {"sessionKey", key},
                          {"artifactScope", scope},
                          {"scopeKind", "task"},
                          {"remoteWorkingDirectory", fmt::format("{}/{}", kRoot, scope)},
                          {"remoteWorkspaceRefKind", "gateway-local"},
                          {"artifacts", Json::array({std::move(entry)})},
                          {"artifactWarnings", std::move(warnings)}});
}

void FakeArtifactFiles::serveOn(FakeGateway& gateway) const {
  // The script keeps a pointer to this object, which must therefore live as long as the gateway
  // may call it.
  gateway.on("quillmesh.artifacts.read",
             [this](const FakeGateway::Request& request) { return read(request.params()); });
}

}  // namespace quillmesh::test
