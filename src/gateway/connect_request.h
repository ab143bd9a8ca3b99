// What a caller says about the gateway to reach and about itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/async.h"

namespace quillmesh::gateway {

inline constexpr char kOpenClawMode[] = "openclaw";

// The runtime id of the bridge's own session, which clients may not use.
inline constexpr char kProductionRuntimeID[] = "quillmesh-bridge-openclaw";

struct Endpoint {
  std::string Host;       // an IPv6 literal comes without its brackets
  std::int64_t Port = 0;  // wide, so that a port out of range fails instead of wrapping
  bool TLS = false;
  std::string Path;
};

struct PackageInfo {
  std::string AppName;
  std::string PackageName;
  std::string Version;
  std::string BuildNumber;
};

struct DeviceInfo {
  std::string Platform;
  std::string PlatformVersion;
  std::string DeviceFamily;
  std::string ModelIdentifier;

  std::string PlatformLabel() const {
    return PlatformVersion.empty() ? Platform : Platform + ' ' + PlatformVersion;
  }
};

// An Ed25519 key pair and the id by which the gateway knows it.
struct DeviceIdentity {
  std::string DeviceID;
  std::string PublicKeyBase64URL;
  std::string PrivateKeyBase64URL;
};

struct AuthConfig {
  std::string Token;        // shared by all clients of the gateway
  std::string DeviceToken;  // issued to this device
  std::string Password;
};

struct ConnectRequest {
  std::string RuntimeID;
  std::string Mode;  // the gateway provider id
  std::string ClientID;
  std::string Locale;
  std::string UserAgent;
  gateway::Endpoint Endpoint;

  // Shown in the snapshot, never sent to the gateway.
  std::string ReportedRemoteAddress;
  std::string ConnectAuthMode;
  std::vector<std::string> ConnectAuthFields;
  std::vector<std::string> ConnectAuthSources;
  bool HasSharedAuth = false;
  bool HasDeviceToken = false;

  gateway::PackageInfo PackageInfo;
  gateway::DeviceInfo DeviceInfo;
  DeviceIdentity Identity;
  AuthConfig Auth;

  // When set, awaited after every handshake, reconnections included, with the device token that the
  // gateway returned (empty when it returned none).
  std::function<shared::awaitable<void>(std::string deviceToken)> keepDeviceToken;
};

// The ws or wss URL. Escapes that the path already holds are kept, not escaped again.
std::string remoteEndpointURL(const Endpoint& endpoint);

bool sameEndpoint(const Endpoint& a, const Endpoint& b);

// Whether a connection made for `current` serves `next`: only the mode and the endpoint count.
bool sameConnectTarget(const ConnectRequest& current, const ConnectRequest& next);

// The address that the snapshot shows.
std::string reportedRemoteAddress(const ConnectRequest& request);

// Names the kinds of credentials in use, never their values.
std::string formatConnectAuthSummary(const ConnectRequest& request);

}  // namespace quillmesh::gateway
