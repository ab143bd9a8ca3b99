// How the operations on a gateway session end.
#pragma once

#include <string>

#include "gateway/errors.h"

namespace quillmesh::gateway {

// What a connect that succeeded brings: after a handshake of its own, the `auth` object of the
// gateway's reply as it came (an empty object when it had none) and the trimmed device token in it;
// null and empty when it reused a live connection.
struct Connection {
  shared::Json Auth;
  std::string ReturnedDeviceToken;
};

// How a connect ends. The snapshot is the session's after the call, connected or not; it is null
// only when no session was found or made.
struct ConnectResult {
  Outcome<Connection> Connected;
  shared::Json Snapshot;
};

// A connect that failed; the snapshot is null when it found or made no session.
inline ConnectResult connectFailure(GatewayError error, shared::Json snapshot = nullptr) {
  return {std::unexpected(std::move(error)), std::move(snapshot)};
}

// The payload of the gateway's reply exactly as it came, or why there is none.
using RequestResult = Outcome<shared::Json>;

}  // namespace quillmesh::gateway
