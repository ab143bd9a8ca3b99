#pragma once

#include <string>

namespace quillmesh::front {

// What /api/ping reports. Process-wide, thread-safe, and empty until the hosting process sets it.
struct RuntimeVersionInfo {
  std::string Commit;
  std::string Version;
  std::string BuildDate;
};

void SetRuntimeVersionInfo(RuntimeVersionInfo info);
RuntimeVersionInfo CurrentRuntimeVersionInfo();

}  // namespace quillmesh::front
