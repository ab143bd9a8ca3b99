// The gateway's methods as a client of the bridge sees them.
#include <gmock/gmock.h>

#include "fakes/fake_gateway.h"
#include "gateway/identity.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr char kConnect[] = "quillmesh.gateway.connect";
constexpr char kRequest[] = "quillmesh.gateway.request";
constexpr char kDisconnect[] = "quillmesh.gateway.disconnect";

class GatewayRpc : public testing::Test {
 protected:
  GatewayRpc() {
    options.env = {{"GATEWAY_RPC_URL", fake.url("/gate%20way")},
                   {"BRIDGE_AUTH_TOKEN", "shared"},
                   {"QUILLMESH_BRIDGE_OPENCLAW_IDENTITY_PATH", identityFile}};
    options.timings.gateway = {.reconnectDelay = 5ms, .challenge = kPatience};
  }

  Json stored(const char* key) const { return json(readFile(identityFile)).value(key, Json()); }

  // Connect params that aim at the fake whatever the configuration says.
  Json aimedAtFake(std::string mode) const {
    return {{"runtimeId", "app"},
            {"gatewayProviderId", std::move(mode)},
            {"endpoint", {{"host", "127.0.0.1"}, {"port", std::to_string(fake.port())}}}};
  }

  FakeGateway fake;
  TempDir directory;
  std::filesystem::path identityFile = directory.path() / "device.json";
  BridgeUnderTest::Options options;
};

TEST_F(GatewayRpc, SystemLogsConnectsTheBridgesOwnSessionOnce) {
  options.env.erase("QUILLMESH_BRIDGE_OPENCLAW_IDENTITY_PATH");
  options.yaml = "upstream: {gateway_url: '" + fake.url("/from-file") + "'}";
  BridgeUnderTest bridge(options);
  EXPECT_EQ(bridge->result("system.logs")["gatewayStatus"], "connected");
  EXPECT_EQ(bridge->result("system.logs")["gatewayStatus"], "connected");
  EXPECT_EQ(fake.connectionsAccepted(), 1);

  const FakeGateway::Request connect = fake.await("connect")[0];
  EXPECT_EQ(connect.path, "/from-file");
  Json params = connect.params();
  EXPECT_EQ(params["auth"], json(R"({"token":"shared"})"));
  params["client"].erase("instanceId");
  EXPECT_EQ(params["client"], json(R"({"id":"openclaw-macos","displayName":"QuillMesh Bridge Mac",
      "version":"bridge","platform":"macos","deviceFamily":"Mac","modelIdentifier":"Mac14,5",
      "mode":"ui"})"));
  identityFile = bridge.home() / ".quillmesh-bridge/openclaw-device.json";
  EXPECT_EQ(params["device"]["id"], stored("deviceId"));
}

TEST_F(GatewayRpc, TheLatestDeviceTokenSurvivesARestart) {
  {
    BridgeUnderTest bridge(options);
    bridge->result("system.logs");
    EXPECT_EQ(stored("deviceToken"), FakeGateway::kDeviceToken);
    fake.on("connect", FakeGateway::ok(json(R"({"auth":{"deviceToken":"rotated"}})")));
    fake.drop();
    ASSERT_TRUE(waitFor([&] { return stored("deviceToken") == "rotated"; }));
  }
  BridgeUnderTest restarted(options);
  restarted->result("system.logs");
  const auto connects = fake.await("connect", 3);
  EXPECT_EQ(connects[2].params()["device"]["id"], connects[0].params()["device"]["id"]);
  EXPECT_EQ(connects[2].params()["auth"], json(R"({"token":"shared","deviceToken":"rotated"})"));
}

TEST_F(GatewayRpc, TheProductionWindowsHoldForEverySessionAfterFirstUse) {
  // No challenge can come within the first window.
  options.timings.gateway = {.reconnectDelay = 1h, .challenge = 0s};
  BridgeUnderTest bridge(options);
  fake.challenges = false;
  EXPECT_EQ(bridge->result(kConnect, {{"runtimeId", "app"}})["error"]["code"],
            "CONNECT_CHALLENGE_TIMEOUT");
  ASSERT_TRUE(waitFor([&] { return fake.connectionsAccepted() == 1; }));
  fake.challenges = true;
  EXPECT_EQ(bridge->result("system.logs")["gatewayStatus"], "connected");
  EXPECT_EQ(bridge->result(kConnect, {{"runtimeId", "app"}})["ok"], true);
}

TEST_F(GatewayRpc, AClientBorrowsTheIdentityButNeverSeesItsToken) {
  BridgeUnderTest bridge(options);
  SocketClient socket = bridge->webSocket();
  Json connected = socket.call(kConnect, json(R"({"runtimeId":"app","clientId":"desk",
      "endpoint":{"host":"127.0.0.9","port":9,"tls":true},"identity":{"publicKeyBase64Url":"x"},
      "auth":{"token":"mine","password":"mine"}})"))["result"];
  EXPECT_EQ(connected["ok"], true);
  EXPECT_EQ(connected.at("error"), nullptr);
  EXPECT_EQ(connected["auth"]["role"], "operator");
  EXPECT_EQ(connected["returnedDeviceToken"], "");
  EXPECT_EQ(connected["snapshot"]["connectAuthSources"], Json::array({"bridge"}));
  EXPECT_EQ(stored("deviceToken"), FakeGateway::kDeviceToken);
  const FakeGateway::Request connect = fake.await("connect")[0];
  EXPECT_EQ(connect.path, "/gate%20way");
  EXPECT_EQ(connect.params()["auth"], json(R"({"token":"shared"})"));
  EXPECT_EQ(connect.params()["device"]["id"], stored("deviceId"));

  // Pushes go on after the response.
  fake.sendEvent("tick", nullptr);
  EXPECT_EQ(socket.read()["params"]["event"]["event"], "tick");

  EXPECT_EQ(socket.call(kRequest, json(R"({"runtimeId":"app","method":"echo","params":{"n":1},
                                           "timeoutMs":1e300})"))["result"],
            json(R"({"ok":true,"payload":{"n":1},"error":null})"));
  fake.on("slow", FakeGateway::Answer());
  EXPECT_EQ(socket.call(kRequest, json(R"({"runtimeId":"app","method":"slow",
                                           "timeoutMs":"10ms"})"))["result"]["error"]["code"],
            "RPC_TIMEOUT");
  EXPECT_EQ(socket.call(kDisconnect, {{"runtimeId", "app"}})["result"], Json({{"accepted", true}}));
  EXPECT_EQ(socket.notifications.back()["params"]["snapshot"]["status"], "offline");
  EXPECT_THAT(connected.dump() + Json(socket.notifications).dump(),
              Not(HasSubstr(FakeGateway::kDeviceToken)));
}

TEST_F(GatewayRpc, AClientWithItsOwnIdentityKeepsItsOwnToken) {
  BridgeUnderTest bridge(options);
  const gateway::DeviceIdentity own = gateway::generateBridgeGatewayIdentity();
  Json params = aimedAtFake("other");
  params["auth"] = {{"token", "mine"}};
  params["identity"] = {{"deviceId", own.DeviceID},
                        {"publicKeyBase64Url", own.PublicKeyBase64URL},
                        {"privateKeyBase64Url", own.PrivateKeyBase64URL}};
  EXPECT_EQ(bridge->result(kConnect, params)["returnedDeviceToken"], FakeGateway::kDeviceToken);
  EXPECT_EQ(fake.await("connect")[0].params()["auth"], params["auth"]);
  EXPECT_FALSE(exists(identityFile));
}

TEST_F(GatewayRpc, TheIdentityIsNotLentTowardsAnotherGateway) {
  options.env["GATEWAY_RPC_URL"] = "";
  BridgeUnderTest bridge(options);
  for (const char* mode : {"openclaw", "other"}) {
    const Json error = bridge->result(kConnect, aimedAtFake(mode))["error"];
    EXPECT_EQ(error["code"], "DEVICE_IDENTITY_SIGN_FAILED");
    EXPECT_THAT(error["message"].get<std::string>(), HasSubstr("bring a device identity"));
  }
  EXPECT_EQ(fake.connectionsAccepted(), 0);
}

TEST_F(GatewayRpc, BlankClientFieldsTakeTheBridgesValuesOrStayOut) {
  fake.checksClient = true;
  BridgeUnderTest bridge(options);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"runtimeId":"bare","clientId":" "})",
       R"({"id":"openclaw-macos","displayName":" ","version":"bridge","platform":"macos",
           "mode":"ui"})"},
      {R"({"runtimeId":"own","clientId":"openclaw-ios","packageInfo":{"appName":"App",
           "version":"2.0"},"deviceInfo":{"platform":"ios","platformVersion":"18",
           "deviceFamily":"iPhone"}})",
       R"({"id":"openclaw-ios","displayName":"App iPhone","version":"2.0","platform":"ios 18",
           "deviceFamily":"iPhone","mode":"ui"})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(bridge->result(kConnect, json(cases[i].first))["ok"], true) << cases[i].first;
    Json client = fake.await("connect", i + 1)[i].params()["client"];
    client.erase("instanceId");
    EXPECT_EQ(client, json(cases[i].second));
  }
}

TEST_F(GatewayRpc, AHostThatIsNoNameOrAddressIsRefused) {
  const LogCapture log;
  const std::string port = std::to_string(fake.port());
  options.env["GATEWAY_RPC_URL"] = "";
  {
    BridgeUnderTest bridge(options);
    for (const char* host : {"127.0.0.1/evil", "127.0.0.1?x", "1.2.3.4x"}) {
      for (const char* mode : {"openclaw", "other"}) {
        Json params = aimedAtFake(mode);
        params["endpoint"]["host"] = host;
        const std::string message =
            fmt::format(R"(invalid gateway host "{}": not a host name or an IP address)", host);
        EXPECT_EQ(bridge->result(kConnect, params)["error"],
                  Json({{"code", "INVALID_ENDPOINT"}, {"message", message}}));
      }
    }
  }
  const std::string refusal =
      "INVALID_ENDPOINT: the configured gateway URL names no valid host name or IP address";
  options.env["GATEWAY_RPC_URL"] = "ws://127.0.0.1%2Fevil:" + port;
  BridgeUnderTest configured(options);
  EXPECT_EQ(configured->result(kRequest, {{"method", "skills.status"}})["error"]["message"],
            "GATEWAY_CONNECT_FAILED: " + refusal);
  const Json error = configured->result(kConnect, aimedAtFake("openclaw"))["error"];
  EXPECT_EQ(error["code"].get<std::string>() + ": " + error["message"].get<std::string>(), refusal);
  EXPECT_EQ(log.matching("event=gateway_url_refused").size(), 1U);
  EXPECT_EQ(fake.connectionsAccepted(), 0);
}

TEST_F(GatewayRpc, SkillsStatusRunsOnTheBridgesOwnSessionWhichClientsCannotName) {
  BridgeUnderTest bridge(options);
  const Json skills = json(R"({"workspaceDir":"/w","skills":[{"skillKey":"a","eligible":true}]})");
  fake.on("skills.status", FakeGateway::ok(skills));
  const Json ask =
      json(R"({"runtimeId":"x","method":"skills.status","params":{"agentId":"main"}})");
  EXPECT_EQ(bridge->result(kRequest, ask)["payload"], skills);
  EXPECT_EQ(fake.await("skills.status")[0].params(), ask["params"]);

  for (const char* method : {kConnect, kRequest, kDisconnect}) {
    Json result =
        bridge->result(method, {{"runtimeId", " quillmesh-bridge-openclaw "}, {"method", "echo"}});
    EXPECT_EQ(result["error"]["code"], "INVALID_RUNTIME_ID") << method;
    EXPECT_EQ(result[method == kDisconnect ? "accepted" : "ok"], false) << method;
  }
  EXPECT_EQ(bridge->result(kRequest, ask)["ok"], true);
  EXPECT_EQ(fake.connectionsAccepted(), 1);
}

TEST_F(GatewayRpc, FailuresComeInsideTheResult) {
  BridgeUnderTest bridge(options);
  EXPECT_EQ(bridge->result(kConnect, json(R"({"runtimeId":null,"endpoint":[1],"auth":"x"})")),
            json(R"({"ok":false,"snapshot":null,"auth":null,"returnedDeviceToken":"",
                     "error":{"code":"INVALID_RUNTIME_ID","message":"runtimeId is required"}})"));
  EXPECT_EQ(bridge->result(kRequest, json(R"({"runtimeId":"none","params":7,"timeoutMs":{}})")),
            json(R"({"ok":false,"payload":null,
                     "error":{"code":"OFFLINE","message":"gateway not connected"}})"));
  EXPECT_EQ(bridge->result(kDisconnect, {{"runtimeId", "none"}}), Json({{"accepted", true}}));

  fake.on("connect", FakeGateway::refuse("NOT_PAIRED", "pair first"));
  EXPECT_EQ(bridge->result("system.logs")["gatewayStatus"], "disconnected");
  EXPECT_EQ(bridge->result(kRequest, {{"method", "skills.status"}}), json(R"({"ok":false,
      "error":{"code":"OFFLINE","message":"GATEWAY_CONNECT_FAILED: NOT_PAIRED: pair first"}})"));
}

}  // namespace
}  // namespace quillmesh::test
