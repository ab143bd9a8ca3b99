#include "gateway/handshake.h"

#include <array>

#include "gateway/base64url.h"
#include "gateway/frames.h"
#include "shared/args.h"
#include "shared/clock.h"
#include "shared/crypto.h"
#include "shared/text.h"

namespace quillmesh::gateway {
namespace {

using shared::Json;
using shared::member;

constexpr int defaultProtocolVersion = 4;
constexpr std::array defaultOperatorScopes = {"operator.admin", "operator.read", "operator.write",
                                              "operator.approvals", "operator.pairing"};
constexpr char kClientMode[] = "ui";
constexpr char kRole[] = "operator";
constexpr std::size_t kInstanceIDBytes = 8;

std::string normalizeMetadataForAuth(std::string_view value) {
  return shared::toLower(shared::trimView(value));
}

// The text that the device signs. The gateway builds the same from the params to verify it.
std::string buildDeviceAuthPayloadV3(const ConnectRequest& request, std::int64_t signedAt,
                                     std::string_view nonce) {
  return fmt::format("v3|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", request.Identity.DeviceID,
                     request.ClientID, kClientMode, kRole, fmt::join(defaultOperatorScopes, ","),
                     signedAt, firstNonEmpty({request.Auth.Token, request.Auth.DeviceToken}), nonce,
                     normalizeMetadataForAuth(request.DeviceInfo.PlatformLabel()),
                     normalizeMetadataForAuth(request.DeviceInfo.DeviceFamily));
}

Json describeClient(const ConnectRequest& request) {
  const DeviceInfo& device = request.DeviceInfo;
  Json client = {{"id", request.ClientID},
                 {"displayName", shared::trim(request.PackageInfo.AppName) + ' ' +
                                     shared::trim(device.DeviceFamily)},
                 {"version", request.PackageInfo.Version},
                 {"platform", device.PlatformLabel()},
                 {"mode", kClientMode},
                 {"instanceId",
                  request.ClientID + '-' + request.Identity.DeviceID.substr(0, kInstanceIDBytes)}};
  // The gateway refuses these empty, but not absent.
  if (!device.DeviceFamily.empty()) client["deviceFamily"] = device.DeviceFamily;
  if (!device.ModelIdentifier.empty()) client["modelIdentifier"] = device.ModelIdentifier;
  return client;
}

void addCredentials(Json& params, const AuthConfig& auth) {
  if (!auth.Token.empty()) params["auth"]["token"] = auth.Token;
  if (!auth.DeviceToken.empty()) params["auth"]["deviceToken"] = auth.DeviceToken;
  if (!auth.Password.empty()) params["auth"]["password"] = auth.Password;
}

}  // namespace

Outcome<Json> buildConnectParams(const ConnectRequest& request, std::string_view nonce) {
  const std::int64_t signedAt = shared::unixMillis(shared::systemNow());
  const auto signature = signPayload(request.Identity.PrivateKeyBase64URL,
                                     buildDeviceAuthPayloadV3(request, signedAt, nonce));
  if (!signature) {
    return std::unexpected(GatewayError{signature.error().message, code::kSignFailed});
  }
  Json params = {{"minProtocol", defaultProtocolVersion},
                 {"maxProtocol", defaultProtocolVersion},
                 {"client", describeClient(request)},
                 {"caps", Json::array({"tool-events"})},
                 {"commands", Json::array()},
                 {"permissions", Json::object()},
                 {"role", kRole},
                 {"scopes", defaultOperatorScopes},
                 {"locale", request.Locale},
                 {"userAgent", request.UserAgent},
                 {"device",
                  {{"id", request.Identity.DeviceID},
                   {"publicKey", request.Identity.PublicKeyBase64URL},
                   {"signature", *signature},
                   {"signedAt", signedAt},
                   {"nonce", nonce}}}};
  addCredentials(params, request.Auth);
  return params;
}

shared::Result<std::string> signPayload(std::string_view privateKeyBase64URL,
                                        std::string_view payload) {
  using shared::kEd25519KeyBytes;
  const auto key = decodeBase64URL(privateKeyBase64URL);
  if (!key) return key;
  if (key->size() != kEd25519KeyBytes && key->size() != 2 * kEd25519KeyBytes) {
    return shared::fail("unsupported Ed25519 private key length: {}", key->size());
  }
  const auto signature = shared::ed25519Sign(key->substr(0, kEd25519KeyBytes), payload);
  if (!signature) return signature;
  return encodeBase64URL(*signature);
}

Grant readGrant(const Json& payload) {
  const Json& auth = member(payload, "auth");
  const Json& sessionDefaults = member(member(payload, "snapshot"), "sessionDefaults");
  return {.auth = asMap(auth),
          .role = textAt(auth, "role", kRole),
          .scopes = stringSlice(member(auth, "scopes")),
          .deviceToken = textAt(auth, "deviceToken"),
          .serverName = textAt(member(payload, "server"), "host"),
          .mainSessionKey = textAt(sessionDefaults, "mainSessionKey", "main")};
}

}  // namespace quillmesh::gateway
