#include "gateway/identity.h"

#include <gmock/gmock.h>

#include "gateway/base64url.h"
#include "shared/crypto.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

namespace fs = std::filesystem;
using gateway::DeviceCredentials;

class Identity : public testing::Test {
 protected:
  // As a new process would.
  DeviceCredentials load(std::initializer_list<const char*> tokensToSave = {}) {
    gateway::bridgeGatewayIdentity identity(runtime, path);
    runtime.blockOn(identity.bridgeGatewayOpenClawCredentials());
    for (const char* token : tokensToSave) {
      runtime.blockOn(identity.saveBridgeGatewayDeviceToken(token));
    }
    return runtime.blockOn(identity.bridgeGatewayOpenClawCredentials());
  }

  // Writes the record of `known`, changed by `changes`.
  std::string store(const Json& changes) {
    Json record = {{"version", 7},
                   {"deviceId", known.DeviceID},
                   {"publicKeyBase64Url", known.PublicKeyBase64URL},
                   {"privateKeyBase64Url", known.PrivateKeyBase64URL},
                   {"deviceToken", " kept "}};
    record.update(changes);
    return readFile(home.write(path, record.dump()));
  }

  TempDir home;
  fs::path path = home.path() / "a/b/device.json";
  const gateway::DeviceIdentity known = gateway::generateBridgeGatewayIdentity();
  shared::Runtime runtime{1};
};

TEST_F(Identity, IsCreatedPrivatelyAndKeepsItsLatestToken) {
  fs::permissions(home.path(), fs::perms(0755));
  const gateway::DeviceIdentity made = load({" token ", " "}).identity;
  EXPECT_EQ(made.DeviceID, shared::hexEncode(shared::sha256(
                               must(gateway::decodeRawBase64URL(made.PublicKeyBase64URL)))));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(home.path() / "a/b").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home.path() / "a").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home.path()).permissions(), fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1);
  EXPECT_THAT(readFile(path), testing::MatchesRegex(R"(\{
  "version": 1,
  "deviceId": "[0-9a-f]{64}",
  "publicKeyBase64Url": "[-_A-Za-z0-9]{43}",
  "privateKeyBase64Url": "[-_A-Za-z0-9]{86}",
  "createdAtMs": [0-9]{13},
  "deviceToken": "token"
\}
)"));
  const DeviceCredentials again = load();
  EXPECT_EQ(again.identity.PrivateKeyBase64URL, made.PrivateKeyBase64URL);
  EXPECT_EQ(again.deviceToken, "token");
}

TEST_F(Identity, KeepsStoredKeysThatBelongTogether) {
  const std::string seed = must(gateway::decodeBase64URL(known.PrivateKeyBase64URL)).substr(0, 32);
  const std::string content = store({{"privateKeyBase64Url", gateway::encodeBase64URL(seed)}});
  EXPECT_EQ(load().identity.PrivateKeyBase64URL, known.PrivateKeyBase64URL);
  EXPECT_EQ(readFile(path), content);

  store({{"deviceId", "legacy-wrong-device-id"}});
  EXPECT_EQ(load().deviceToken, "kept");
  Json corrected = json(readFile(path));
  EXPECT_EQ(corrected["deviceId"], known.DeviceID);
  EXPECT_EQ(corrected["deviceToken"], "kept");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
}

TEST_F(Identity, ReplacesAFileThatIsOfNoUse) {
  const std::pair<const char*, Json> faults[] = {
      {"publicKeyBase64Url", gateway::generateBridgeGatewayIdentity().PublicKeyBase64URL},
      {"publicKeyBase64Url", known.PublicKeyBase64URL + "="},
      {"privateKeyBase64Url", known.PrivateKeyBase64URL.substr(0, 60)},
      {"privateKeyBase64Url", "AAAA"},
      {"version", "1"},
      {"deviceToken", 5},
  };
  for (const auto& [key, value] : faults) {
    SCOPED_TRACE(store({{key, value}}));
    const DeviceCredentials fresh = load();
    EXPECT_NE(fresh.identity.DeviceID, known.DeviceID);
    const Json record = json(readFile(path));
    EXPECT_EQ(record.at("deviceId"), fresh.identity.DeviceID);
    EXPECT_FALSE(record.contains("deviceToken"));
  }
  home.write(path, "{cut");
  EXPECT_EQ(load().identity.DeviceID, load().identity.DeviceID);
}

TEST_F(Identity, LivesInMemoryWhenTheFileIsOutOfReach) {
  // A link to itself cannot be read even by root, and a rename could still replace it.
  path = home.path() / "loop.json";
  fs::create_symlink(path, path);
  const LogCapture log;
  const DeviceCredentials held = load({"token"});
  EXPECT_EQ(held.identity.DeviceID.size(), 64);
  EXPECT_EQ(held.deviceToken, "token");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(log.matching("event=identity_unreadable").size(), 1);

  path = "/proc/self/absent/device.json";
  EXPECT_EQ(load().identity.DeviceID.size(), 64);
  EXPECT_EQ(log.matching("event=identity_not_stored").size(), 1);
}

}  // namespace
}  // namespace quillmesh::test
