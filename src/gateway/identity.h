#pragma once

#include <filesystem>
#include <string>

#include "gateway/connect_request.h"
#include "shared/env.h"
#include "shared/runtime.h"

namespace quillmesh::gateway {

struct DeviceCredentials {
  DeviceIdentity identity;
  std::string deviceToken;  // the last one that the gateway issued; may be empty
};

// The bridge's own device, kept in a JSON file that only its user can read. Thread-safe; nothing
// guards the file against other processes. No operation fails: what cannot be stored is logged and
// held in memory.
class bridgeGatewayIdentity {
 public:
  bridgeGatewayIdentity(shared::Runtime& runtime, std::filesystem::path path)
      : runtime_(runtime), path_(std::move(path)) {}

  // The first call loads the file, or makes a new identity when it is missing or unusable.
  shared::awaitable<DeviceCredentials> bridgeGatewayOpenClawCredentials();

  // A blank token, or one that comes before the identity is loaded, changes nothing.
  shared::awaitable<void> saveBridgeGatewayDeviceToken(std::string deviceToken);

 private:
  bool loaded() const { return !value_.identity.DeviceID.empty(); }
  // These block on the disk.
  void loadBridgeGatewayIdentity();
  void persistBridgeGatewayIdentity() const;

  shared::Runtime& runtime_;
  const std::filesystem::path path_;

  shared::AsyncMutex mu_;  // guards the file and all below
  DeviceCredentials value_;
  // The file exists but could not be read. It may hold a paired device, so it is never replaced.
  bool unreadable_ = false;
};

std::filesystem::path bridgeGatewayIdentityPath(const shared::Env& env);

// A new key pair with its id; empty when the random source fails.
DeviceIdentity generateBridgeGatewayIdentity();

}  // namespace quillmesh::gateway
