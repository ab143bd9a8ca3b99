#include "gateway/snapshot.h"

#include "gateway/handshake.h"
#include "shared/clock.h"

namespace quillmesh::gateway {
namespace {

using shared::Json;

Json listOrNull(const std::vector<std::string>& items) {
  return items.empty() ? Json() : Json(items);
}

void setLastError(runtimeSnapshot& snapshot, const GatewayError& error) {
  snapshot.LastError = error.Message;
  snapshot.LastErrorCode = error.Code;
  snapshot.LastErrorDetailCode = error.DetailCode();
}

}  // namespace

runtimeSnapshot runtimeSnapshot::connecting(const ConnectRequest& request) {
  return {.Status = "connecting",
          .Mode = request.Mode,
          .StatusText = "Connecting…",
          .RemoteAddress = reportedRemoteAddress(request),
          .DeviceID = request.Identity.DeviceID,
          .ConnectAuthMode = request.ConnectAuthMode,
          .ConnectAuthFields = request.ConnectAuthFields,
          .ConnectAuthSources = request.ConnectAuthSources,
          .HasSharedAuth = request.HasSharedAuth,
          .HasDeviceToken = request.HasDeviceToken};
}

void runtimeSnapshot::markConnected(const Grant& grant) {
  Status = "connected";
  StatusText = "Connected";
  ServerName = grant.serverName;
  MainSessionKey = grant.mainSessionKey;
  LastConnectedAtMs = shared::unixMillis(shared::systemNow());
  AuthRole = grant.role;
  AuthScopes = grant.scopes;
  setLastError(*this, {});
}

void runtimeSnapshot::markFailed(std::string_view statusText, const GatewayError& error) {
  Status = "error";
  StatusText = statusText;
  setLastError(*this, error);
}

void runtimeSnapshot::markOffline() {
  *this = {.Mode = Mode,
           .DeviceID = DeviceID,
           .AuthRole = AuthRole,
           .AuthScopes = AuthScopes,
           .ConnectAuthMode = ConnectAuthMode,
           .ConnectAuthFields = ConnectAuthFields,
           .ConnectAuthSources = ConnectAuthSources,
           .HasSharedAuth = HasSharedAuth,
           .HasDeviceToken = HasDeviceToken};
}

Json runtimeSnapshot::Map() const {
  Json object = Json::object();
  object["status"] = Status;
  object["mode"] = Mode;
  object["statusText"] = StatusText;
  object["authScopes"] = listOrNull(AuthScopes);
  object["connectAuthFields"] = listOrNull(ConnectAuthFields);
  object["connectAuthSources"] = listOrNull(ConnectAuthSources);
  object["hasSharedAuth"] = HasSharedAuth;
  object["hasDeviceToken"] = HasDeviceToken;

  const auto addUnlessEmpty = [&](const char* key, const auto& value) {
    if (!value.empty()) object[key] = value;
  };
  addUnlessEmpty("serverName", ServerName);
  addUnlessEmpty("remoteAddress", RemoteAddress);
  addUnlessEmpty("mainSessionKey", MainSessionKey);
  addUnlessEmpty("lastError", LastError);
  addUnlessEmpty("lastErrorCode", LastErrorCode);
  addUnlessEmpty("lastErrorDetailCode", LastErrorDetailCode);
  addUnlessEmpty("deviceId", DeviceID);
  addUnlessEmpty("authRole", AuthRole);
  addUnlessEmpty("connectAuthMode", ConnectAuthMode);
  addUnlessEmpty("healthPayload", HealthPayload);
  if (LastConnectedAtMs > 0) object["lastConnectedAtMs"] = LastConnectedAtMs;
  return object;
}

}  // namespace quillmesh::gateway
