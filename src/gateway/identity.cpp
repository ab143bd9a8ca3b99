#include "gateway/identity.h"

#include <optional>

#include "gateway/base64url.h"
#include "gateway/frames.h"
#include "gateway/private_file.h"
#include "shared/args.h"
#include "shared/crypto.h"
#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::gateway {
namespace {

using shared::Json;
using shared::kEd25519KeyBytes;

std::string deriveOpenClawDeviceID(std::string_view publicKey) {
  return shared::hexEncode(shared::sha256(publicKey));
}

DeviceIdentity identityOf(const std::string& seed, const std::string& publicKey) {
  return {.DeviceID = deriveOpenClawDeviceID(publicKey),
          .PublicKeyBase64URL = encodeBase64URL(publicKey),
          .PrivateKeyBase64URL = encodeBase64URL(seed + publicKey)};
}

// The identity with its true id and its private key in the long form; none when the keys do not
// belong together.
std::optional<DeviceIdentity> normalizeBridgeGatewayIdentity(const DeviceIdentity& stored) {
  const auto publicKey = decodeRawBase64URL(stored.PublicKeyBase64URL);
  const auto privateKey = decodeRawBase64URL(stored.PrivateKeyBase64URL);
  if (!publicKey || publicKey->size() != kEd25519KeyBytes) return std::nullopt;
  if (!privateKey || privateKey->size() < kEd25519KeyBytes) return std::nullopt;

  const std::string seed = privateKey->substr(0, kEd25519KeyBytes);
  std::string publicHalf = privateKey->substr(kEd25519KeyBytes);
  if (publicHalf.empty()) publicHalf = shared::ed25519PublicKey(seed).value_or("");
  if (!shared::constantTimeEquals(publicHalf, *publicKey)) return std::nullopt;
  return identityOf(seed, *publicKey);
}

// Empty credentials when the content is not such a record.
DeviceCredentials parseStored(std::string_view content) {
  const auto record = shared::parseJsonObject(content);
  if (!record) return {};
  for (const char* key : {"version", "createdAtMs"}) {
    const Json& value = shared::member(*record, key);
    if (!value.is_null() && !value.is_number()) return {};
  }
  for (const char* key : {"deviceId", "publicKeyBase64Url", "privateKeyBase64Url", "deviceToken"}) {
    const Json& value = shared::member(*record, key);
    if (!value.is_null() && !value.is_string()) return {};
  }
  return {.identity = {.DeviceID = textAt(*record, "deviceId"),
                       .PublicKeyBase64URL = textAt(*record, "publicKeyBase64Url"),
                       .PrivateKeyBase64URL = textAt(*record, "privateKeyBase64Url")},
          .deviceToken = textAt(*record, "deviceToken")};
}

// Written by hand, since the file's keys are indented and not in byte order.
std::string formatStored(const DeviceCredentials& credentials) {
  std::string content = "{\n  \"version\": 1";
  const auto add = [&](std::string_view key, const Json& value) {
    content += fmt::format(",\n  \"{}\": {}", key, shared::writeJson(value));
  };
  add("deviceId", credentials.identity.DeviceID);
  add("publicKeyBase64Url", credentials.identity.PublicKeyBase64URL);
  add("privateKeyBase64Url", credentials.identity.PrivateKeyBase64URL);
  add("createdAtMs", shared::unixMillis(shared::systemNow()));
  if (!credentials.deviceToken.empty()) add("deviceToken", credentials.deviceToken);
  return content + "\n}\n";
}

void warn(std::string_view event, const std::filesystem::path& path, std::string_view error) {
  shared::logf("level=warn component=openclaw_gateway event={} path={} error={}", event,
               shared::quote(path.native()), shared::quote(error));
}

}  // namespace

shared::awaitable<DeviceCredentials> bridgeGatewayIdentity::bridgeGatewayOpenClawCredentials() {
  const auto lock = co_await mu_.lock();
  const auto load = [this] { loadBridgeGatewayIdentity(); };
  if (!loaded()) co_await runtime_.blocking(load);
  co_return value_;
}

shared::awaitable<void> bridgeGatewayIdentity::saveBridgeGatewayDeviceToken(
    std::string deviceToken) {
  deviceToken = shared::trim(deviceToken);
  if (deviceToken.empty()) co_return;
  const auto lock = co_await mu_.lock();
  if (!loaded()) co_return;
  value_.deviceToken = std::move(deviceToken);
  const auto persist = [this] { persistBridgeGatewayIdentity(); };
  co_await runtime_.blocking(persist);
}

void bridgeGatewayIdentity::loadBridgeGatewayIdentity() {
  const auto content = readPrivateFile(path_);
  unreadable_ = !content;
  if (unreadable_) warn("identity_unreadable", path_, content.error().message);

  const DeviceCredentials stored = parseStored(content.value_or(""));
  if (auto identity = normalizeBridgeGatewayIdentity(stored.identity)) {
    value_ = {std::move(*identity), stored.deviceToken};
  } else {
    value_ = {.identity = generateBridgeGatewayIdentity()};
  }
  if (loaded() && value_.identity.DeviceID != stored.identity.DeviceID) {
    persistBridgeGatewayIdentity();
  }
}

void bridgeGatewayIdentity::persistBridgeGatewayIdentity() const {
  if (unreadable_) return;
  const auto written = writePrivateFile(path_, formatStored(value_));
  if (!written) warn("identity_not_stored", path_, written.error().message);
}

std::filesystem::path bridgeGatewayIdentityPath(const shared::Env& env) {
  const std::filesystem::path home = env.EnvOrDefault("HOME");
  return env.EnvOrDefault("QUILLMESH_BRIDGE_OPENCLAW_IDENTITY_PATH",
                          (home / ".quillmesh-bridge" / "openclaw-device.json").native());
}

DeviceIdentity generateBridgeGatewayIdentity() {
  const auto seed = shared::randomBytes(kEd25519KeyBytes);
  if (!seed) return {};
  const auto publicKey = shared::ed25519PublicKey(*seed);
  return publicKey ? identityOf(*seed, *publicKey) : DeviceIdentity();
}

}  // namespace quillmesh::gateway
