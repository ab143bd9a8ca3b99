#include "gateway/handshake.h"

#include <gmock/gmock.h>

#include "fakes/fake_proxy.h"
#include "gateway/base64url.h"
#include "manager_under_test.h"
#include "shared/crypto.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

TEST(Handshake, SignsInAndReportsTheGrant) {
  ManagerUnderTest t;
  t.target.RuntimeID = " app ";
  t.target.Locale = "de_DE";
  t.target.UserAgent = "agent";
  t.target.ConnectAuthMode = "shared-token";
  t.target.ConnectAuthFields = {"token", "password"};
  t.target.ConnectAuthSources = {"bridge", "user"};
  t.target.HasSharedAuth = true;
  t.target.PackageInfo = {.AppName = " App ", .Version = "1.2"};
  t.target.DeviceInfo = {"macOS", "14.4", " Mac ", "Mac14,5"};
  t.target.Auth = {.Token = " secret-token ", .Password = "secret-password"};
  gateway::ConnectResult result = t.connect();
  ASSERT_TRUE(result.Connected) << errorOf(result).Map();

  const std::string& deviceID = t.target.Identity.DeviceID;
  Json params = t.fake.await("connect")[0].params();
  EXPECT_EQ(params["client"]["instanceId"], "tester-" + deviceID.substr(0, 8));
  params["client"].erase("instanceId");
  params.erase("device");  // the fake has verified it
  const Json scopes = {"operator.admin", "operator.read", "operator.write", "operator.approvals",
                       "operator.pairing"};
  Json expected = json(R"({"minProtocol":4,"maxProtocol":4,"caps":["tool-events"],"commands":[],
      "permissions":{},"role":"operator","locale":"de_DE","userAgent":"agent",
      "auth":{"token":" secret-token ","password":"secret-password"},
      "client":{"id":"tester","displayName":"App Mac","version":"1.2","platform":"macOS 14.4",
                "deviceFamily":" Mac ","modelIdentifier":"Mac14,5","mode":"ui"}})");
  expected["scopes"] = scopes;
  EXPECT_EQ(params, expected);

  EXPECT_EQ(result.Connected->ReturnedDeviceToken, FakeGateway::kDeviceToken);
  EXPECT_EQ(result.Connected->Auth["deviceToken"], FakeGateway::kDeviceToken);
  EXPECT_EQ(result.Snapshot, t.notes.lastSnapshot());
  EXPECT_EQ(result.Snapshot.erase("lastConnectedAtMs"), 1);
  expected = json(R"({"status":"connected","statusText":"Connected","mode":"openclaw",
      "serverName":"fake-gateway","mainSessionKey":"agent:main","authRole":"operator",
      "connectAuthMode":"shared-token","connectAuthFields":["token","password"],
      "connectAuthSources":["bridge","user"],"hasSharedAuth":true,"hasDeviceToken":true})");
  expected.update({{"authScopes", scopes}, {"deviceId", deviceID}, {"remoteAddress", t.address()}});
  EXPECT_EQ(result.Snapshot, expected);

  EXPECT_THAT(
      t.notes.lines(),
      ElementsAre("info connect attempt " + t.address() +
                      " tls:false | auth: shared-token | fields: token, password"
                      " | sources: bridge · user",
                  "snapshot connecting Connecting…", "debug connect challenge received",
                  "snapshot connected Connected",
                  "info connect connected " + t.address() + " | role: operator | scopes: 5"));
  EXPECT_EQ(t.notes.all()[0]["params"]["runtimeId"], "app");
  EXPECT_THAT(Json(t.notes.all()).dump(), Not(testing::ContainsRegex("secret|issued")));
}

TEST(Handshake, FillsInWhatABareGrantLeavesOut) {
  ManagerUnderTest t;
  t.fake.on("connect", FakeGateway::ok("not an object"));
  gateway::ConnectResult result = t.connect();
  ASSERT_TRUE(result.Connected);
  EXPECT_FALSE(t.fake.await("connect")[0].params().contains("auth"));
  EXPECT_EQ(result.Connected->Auth, Json::object());
  EXPECT_EQ(result.Snapshot["authRole"], "operator");
  EXPECT_EQ(result.Snapshot["mainSessionKey"], "main");
  EXPECT_EQ(result.Snapshot.at("authScopes"), nullptr);
  EXPECT_EQ(result.Snapshot["hasDeviceToken"], false);
}

TEST(Handshake, TakesEveryFormOfAKey) {
  // The first test vector of RFC 8032.
  const std::string seed =
      must(shared::base64Decode("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A="));
  const std::string full = seed + must(shared::ed25519PublicKey(seed));
  for (const std::string& key : {gateway::encodeBase64URL(seed), shared::base64Encode(seed),
                                 gateway::encodeBase64URL(full), shared::base64Encode(full)}) {
    EXPECT_EQ(
        shared::hexEncode(must(gateway::decodeBase64URL(must(gateway::signPayload(key, ""))))),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
        "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  }
  for (const char* key : {"AAAAA", "AA=A", "A===", "AA A", "===="}) {
    EXPECT_THAT(gateway::signPayload(key, "").error().message, HasSubstr("illegal base64")) << key;
  }
}

TEST(Handshake, ReportsEachFailureAndClosesTheSocket) {
  using Rig = ManagerUnderTest;
  const struct {
    std::string code, message;
    void (*arrange)(Rig&);
  } cases[] = {
      {"SOCKET_FAILURE", "refused", [](Rig& t) { t.target.Endpoint.Port = refusedPort(); }},
      {"SOCKET_FAILURE", "invalid port", [](Rig& t) { t.target.Endpoint.Port += 65536; }},
      {"CONNECT_CHALLENGE_TIMEOUT", "connect challenge timeout",
       [](Rig& t) {
         t.fake.challenges = false;
         t.manager.ChallengeTimeout = 10ms;
       }},
      {"DEVICE_IDENTITY_SIGN_FAILED", "unsupported Ed25519 private key length: 0",
       [](Rig& t) { t.target.Identity.PrivateKeyBase64URL.clear(); }},
      {"INVALID_REQUEST", "device auth failed",
       [](Rig& t) {
         t.target.Identity.PrivateKeyBase64URL =
             gateway::generateBridgeGatewayIdentity().PrivateKeyBase64URL;
       }},
      {"SOCKET_CLOSED", "socket closed", [](Rig& t) { t.fake.on("connect", {.thenDrop = true}); }},
      {"BUSY", "gateway request failed",
       [](Rig& t) { t.fake.on("connect", FakeGateway::refuse("BUSY", " ")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Rig t;
    t.manager.ReconnectDelay = 1h;
    c.arrange(t);
    gateway::ConnectResult result = t.connect();
    EXPECT_FALSE(result.Connected);
    EXPECT_EQ(errorOf(result).Code, c.code);
    EXPECT_THAT(errorOf(result).Message, HasSubstr(c.message));
    EXPECT_EQ(result.Snapshot["statusText"], "Connection failed");
    EXPECT_EQ(result.Snapshot["lastErrorCode"], c.code);
    EXPECT_TRUE(t.gatewaySeesOpen(0));
  }
}

TEST(Handshake, GivesUpOnASilentGateway) {
  ManagerUnderTest t({.timings = {.challenge = kPatience, .connectReply = 10ms}});
  t.fake.on("connect", FakeGateway::Answer());
  EXPECT_EQ(errorOf(t.connect()).Map(),
            json(R"({"code":"RPC_TIMEOUT","message":"connect request timeout"})"));

  const TestServer mute(
      [](shared::net::HttpExchange& exchange) { return exchange.clientGone().wait(); });
  t.target.Endpoint.Port = mute.port();
  t.manager.ConnectTimeout = 10ms;
  EXPECT_EQ(errorOf(t.connect()).Map(),
            json(R"({"code":"SOCKET_FAILURE","message":"context deadline exceeded"})"));
}

TEST(Handshake, VerifiesTheCertificateAndItsHostName) {
  ManagerUnderTest t({.tls = true, .env = {{"SSL_CERT_FILE", testCaFile()}}});
  EXPECT_EQ(errorOf(t.connect()).Code, "SOCKET_FAILURE");  // the certificate names no address
  t.target.Endpoint.Host = "localhost";
  ASSERT_TRUE(t.connect().Connected);
  EXPECT_TRUE(t.request("ping"));

  ManagerUnderTest untrusting({.tls = true});
  untrusting.target.Endpoint.Host = "localhost";
  EXPECT_THAT(errorOf(untrusting.connect()).Message, HasSubstr("certificate"));
  EXPECT_EQ(untrusting.fake.connectionsAccepted(), 0);
}

TEST(Handshake, TunnelsThroughTheProxyOfItsScheme) {
  for (const bool tls : {false, true}) {
    FakeProxy proxy;
    ManagerUnderTest t({.tls = tls,
                        .env = {{tls ? "HTTPS_PROXY" : "HTTP_PROXY",
                                 fmt::format("http://user:secret@127.0.0.1:{}", proxy.port())},
                                {"SSL_CERT_FILE", testCaFile()}}});
    t.manager.ReconnectDelay = 1h;
    t.target.Endpoint.Host = "proxied.test";
    ASSERT_TRUE(t.connect().Connected);
    EXPECT_TRUE(t.request("ping"));
    const std::string head = proxy.heads().await(1)[0];
    EXPECT_THAT(head, testing::StartsWith(fmt::format("CONNECT proxied.test:{} ", t.fake.port())));
    EXPECT_THAT(head, HasSubstr("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));

    t.target.Endpoint.Port = refusedPort();
    EXPECT_THAT(errorOf(t.connect()).Message, HasSubstr("502"));
    EXPECT_THAT(Json(t.notes.all()).dump(), Not(testing::ContainsRegex("secret|dXNlcj")));
  }
}

TEST(Handshake, BuildsTheURL) {
  const std::pair<gateway::Endpoint, std::string> cases[] = {
      {{"::1", 18789, false, "gw"}, "ws://[::1]:18789/gw"},
      {{"host", 443, true, " / "}, "wss://host:443"},
      {{"host", 80, false, "/a%20b/c%2Fd"}, "ws://host:80/a%20b/c%2Fd"},
      {{"host", 80, false, "/a b?100%"}, "ws://host:80/a%20b%3F100%25"},
      {{"user@host/path", 80}, "ws://user%40host%2Fpath:80"},
  };
  for (const auto& [endpoint, url] : cases) EXPECT_EQ(gateway::remoteEndpointURL(endpoint), url);
}

}  // namespace
}  // namespace quillmesh::test
