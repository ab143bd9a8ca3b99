// The "connect" request that answers a gateway's challenge, and the gateway's reply to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/connect_request.h"
#include "gateway/errors.h"

namespace quillmesh::gateway {

// The request's params, signed now with the device's key. Fails when that key is unusable.
Outcome<shared::Json> buildConnectParams(const ConnectRequest& request, std::string_view nonce);

// The Ed25519 signature in base64url. The key is a 32-byte seed, alone or followed by its public
// key.
shared::Result<std::string> signPayload(std::string_view privateKeyBase64URL,
                                        std::string_view payload);

// What an accepted connect grants, with defaults where the gateway is silent.
struct Grant {
  shared::Json auth;  // as it came; always an object
  std::string role;
  std::vector<std::string> scopes;
  std::string deviceToken;
  std::string serverName;
  std::string mainSessionKey;
};

Grant readGrant(const shared::Json& payload);

}  // namespace quillmesh::gateway
