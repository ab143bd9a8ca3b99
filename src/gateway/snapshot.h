#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/connect_request.h"
#include "gateway/errors.h"

namespace quillmesh::gateway {

struct Grant;

// The status record of a session, as its callers see it. It holds no secret.
struct runtimeSnapshot {
  std::string Status = "offline";  // or "connecting", "connected", "error"
  std::string Mode;
  std::string StatusText = "Offline";
  std::string ServerName;
  std::string RemoteAddress;
  std::string MainSessionKey;
  std::string LastError;
  std::string LastErrorCode;
  std::string LastErrorDetailCode;
  std::int64_t LastConnectedAtMs = 0;
  std::string DeviceID;
  std::string AuthRole;
  std::vector<std::string> AuthScopes;
  std::string ConnectAuthMode;
  std::vector<std::string> ConnectAuthFields;
  std::vector<std::string> ConnectAuthSources;
  bool HasSharedAuth = false;
  bool HasDeviceToken = false;
  shared::Json HealthPayload;

  // The record of a caller's connect as its attempt starts.
  static runtimeSnapshot connecting(const ConnectRequest& request);

  bool connected() const { return Status == "connected"; }

  void markConnected(const Grant& grant);
  void markFailed(std::string_view statusText, const GatewayError& error);
  // Forgets the connection, but not who signed in and how.
  void markOffline();

  shared::Json Map() const;
};

}  // namespace quillmesh::gateway
