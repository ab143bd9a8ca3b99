// How every operation on a gateway session ends. `Error` means something only when `OK` is false.
#pragma once

#include <string>

#include "gateway/errors.h"

namespace quillmesh::gateway {

struct ConnectResult {
  bool OK = false;
  shared::Json Snapshot;  // null when there is no session
  // What the gateway granted: null and empty unless this call made the handshake.
  shared::Json Auth;
  std::string ReturnedDeviceToken;
  GatewayError Error;
};

struct RequestResult {
  bool OK = false;
  shared::Json Payload;  // as it came
  GatewayError Error;
};

}  // namespace quillmesh::gateway
