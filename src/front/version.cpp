#include "front/version.h"

#include <mutex>
#include <shared_mutex>

namespace quillmesh::front {
namespace {

struct {
  std::shared_mutex mu;
  RuntimeVersionInfo info;  // guarded by mu
} runtimeVersionState;

}  // namespace

void SetRuntimeVersionInfo(RuntimeVersionInfo info) {
  const std::unique_lock lock(runtimeVersionState.mu);
  runtimeVersionState.info = std::move(info);
}

RuntimeVersionInfo CurrentRuntimeVersionInfo() {
  const std::shared_lock lock(runtimeVersionState.mu);
  return runtimeVersionState.info;
}

}  // namespace quillmesh::front
