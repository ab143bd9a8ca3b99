#pragma once

#include <map>
#include <mutex>
#include <string>

#include "fakes/fake_gateway.h"

namespace quillmesh::test {

// The files of task scopes on a gateway's host, read through "quillmesh.artifacts.read" as the
// gateway plugin answers it: the scope's directory as remoteWorkingDirectory and one entry in
// "artifacts" with the whole file in base64, its size and SHA-256; "ARTIFACT_NOT_FOUND" for a file
// that is not there. Thread-safe.
class FakeArtifactFiles {
 public:
  static constexpr char kRoot[] = "/srv/openclaw/workspace/task_artifacts";

  // Adds or replaces a file of `scope` ("tasks/<session key>/<run id>"). Without a content type the
  // entry gets the one of the file's extension.
  void put(const std::string& scope, const std::string& relativePath, std::string content,
           std::string contentType = "");

  // The gateway's answer to a read with these params.
  FakeGateway::Answer read(const Json& params) const;

  // Makes `gateway` answer every read from these files.
  void serveOn(FakeGateway& gateway) const;

 private:
  struct File {
    std::size_t size;
    std::string base64;
    std::string sha256;
    std::string contentType;
  };

  mutable std::mutex mu_;
  std::map<std::string, File> files_;  // by "<scope>/<relative path>"; guarded by mu_
};

}  // namespace quillmesh::test
