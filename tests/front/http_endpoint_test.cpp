/*
 * Sends requests over HTTP to a bridge and checks the answers, from exact envelope bytes to which
 * refusal wins when several apply. Each test builds its own bridge from the environment settings
 * it needs, so tokens, origins and limits do not carry over between tests. The bridge's client
 * sends the configured token by itself: a row without headers is authorised, and an empty
 * Authorization header makes a request anonymous. Where requests must share one connection, a raw
 * connection replaces that client.
 */
#include <gmock/gmock.h>

#include "front/version.h"
#include "support/bridge_under_test.h"
#include "support/test_server.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

const std::string kHealth = R"({"jsonrpc":"2.0","id":1,"method":"health"})";

TEST(RpcEndpoint, WritesExactEnvelopes) {
  BridgeUnderTest bridge;
  // The id is above the 64-bit integer range, so it comes back digit for digit only if it is never
  // turned into a machine number. The blanks around the method are trimmed.
  const Reply health =
      bridge->request("POST", "/acp/rpc", R"({"id":100000000000000000000,"method":" health "})");
  const std::string result = R"({"role":"acp-control-plane","status":"ok","version":"0.7.0"})";
  EXPECT_EQ(health.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(health.body, R"({"id":100000000000000000000,"jsonrpc":"2.0","ok":true,"payload":)" +
                             result + R"(,"result":)" + result + ",\"seq\":0,\"type\":\"res\"}\n");

  // Trimming does not fold case, so this method is unknown. That is an error inside the envelope,
  // with HTTP status 200, and the angle brackets come back escaped.
  const Reply unknown = bridge->request("POST", "/acp/rpc", R"({"id":"a","method":" <HEALTH> "})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body,
            R"({"error":{"code":-32601,"message":"unknown method: \u003cHEALTH\u003e"},"id":"a",)"
            R"("jsonrpc":"2.0","ok":false,"payload":null,"seq":0,"type":"res"})"
            "\n");

  // A null id counts as no id: the request succeeds and the body stays empty.
  const Reply noId = bridge->request("POST", "/acp/rpc", R"({"id":null,"method":"health"})");
  EXPECT_EQ(noId.status, 200);
  EXPECT_EQ(noId.body, "");

  EXPECT_EQ(bridge->result("health", {{"large", std::string(2 << 20, 'x')}})["status"], "ok");
}

TEST(RpcEndpoint, RefusesInOrder) {
  // The limit separates two kinds of row: 8 MiB of blanks is refused for its size, while 4000
  // brackets fit within 4096 bytes and fail in the parser.
  BridgeUnderTest bridge({.env = {{"BRIDGE_AUTH_TOKEN", "t"}, {"BRIDGE_MAX_BODY_BYTES", "4096"}}});
  const HeaderList anonymous = {{"Authorization", ""}};
  const HeaderList foreign = {{"Authorization", ""}, {"Origin", "https://evil.test"}};
  const std::string large(8 << 20, ' ');
  // The early rows break several rules at once, and the expected answer shows which check comes
  // first: HTTP method, origin, body size, token, JSON, then the `method` member. An anonymous 8
  // MiB body, for example, gets 400 and not 401. Lower-case "post" is refused because HTTP methods
  // are case-sensitive.
  const struct {
    std::string method, body;
    HeaderList headers;
    int status, code;
    std::string message;
  } cases[] = {
      {"GET", "", foreign, 405, -32600, "method not allowed"},
      {"post", kHealth, {}, 405, -32600, "method not allowed"},
      {"POST", large, foreign, 403, -32003, "origin not allowed: https://evil.test"},
      {"POST", large, anonymous, 400, -32600, "invalid body"},
      {"POST", "not json", anonymous, 401, -32001, "missing bearer authorization"},
      {"POST", "", {}, 400, -32700, "invalid json: "},
      {"POST", std::string("\xFF\0\xFE", 3), {}, 400, -32700, "invalid json: "},
      {"POST", std::string(4000, '['), {}, 400, -32700, "invalid json: "},
      {"POST", R"({"id":1})", {}, 400, -32700, "missing method"},
  };
  for (const char* path : {"/acp/rpc", "/gateway/openclaw"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + c.message);
      const Reply reply = bridge->request(c.method, path, c.body, c.headers);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
      EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Origin"));
      Json envelope = reply.json();
      // The id is null even for the last row, whose body does carry an id.
      EXPECT_EQ(envelope.at("id"), nullptr);
      EXPECT_EQ(envelope["error"]["code"], c.code);
      // Only the start is compared, since the parser's own detail follows "invalid json: ".
      EXPECT_THAT(envelope["error"]["message"].get<std::string>(), StartsWith(c.message));
    }
  }
}

TEST(Authorisation, AcceptsEitherTokenBareOrAsBearer) {
  BridgeUnderTest bridge(
      {.env = {{"BRIDGE_AUTH_TOKEN", " Main "}, {"BRIDGE_REVIEW_AUTH_TOKEN", "review"}}});
  // The scheme ignores case and extra blanks, but the token must match in full: "Mai" and "Mainx"
  // catch a comparison that stops at the shorter length.
  const std::pair<const char*, int> cases[] = {
      {"Bearer Main", 200},
      {"bEARER   Main", 200},
      {"Main", 200},
      {"Bearer review", 200},
      {"", 401},
      {"Bearer main", 401},
      {"Bearer", 401},
      {"Basic Main", 401},
      {"Bearer Mai", 401},
      {"Bearer Mainx", 401},
  };
  for (const auto& [header, status] : cases) {
    for (const char* path : {"/acp/rpc", "/api/ping"}) {
      EXPECT_EQ(bridge->request("POST", path, kHealth, {{"Authorization", header}}).status, status)
          << path << " " << header;
    }
  }

  // A request's answer is its own, on a connection that carries others before and after it.
  RawConnection connection(bridge.port());
  std::string requests;
  for (const char* header : {"Main", "Bearer Mainx", "Main", "", "Main"}) {
    requests += fmt::format(
        "POST /acp/rpc HTTP/1.1\r\nHost: h\r\nAuthorization: {}\r\nContent-Length: {}\r\n\r\n{}",
        header, kHealth.size(), kHealth);
  }
  // All five requests leave in one send, before any answer is read, so a verdict that leaked from
  // one request to the next would show up in the alternating statuses.
  connection.send(requests);
  for (const char* status : {"200", "401", "200", "401", "200"}) {
    const std::string head = connection.readUntil("\r\n\r\n");
    EXPECT_THAT(head, StartsWith(fmt::format("HTTP/1.1 {} ", status)));
    const std::string length = "Content-Length: ";
    const std::size_t at = head.find(length);
    ASSERT_NE(at, std::string::npos) << head;
    // The body has to be consumed by its exact length, or the next `readUntil` would start inside
    // it and not at a status line.
    connection.read(std::stoul(head.substr(at + length.size())));
  }

  // A token of blanks only is trimmed to nothing, which turns authorisation off.
  BridgeUnderTest open({.env = {{"BRIDGE_AUTH_TOKEN", "  "}}});
  EXPECT_EQ(open->request("POST", "/acp/rpc", kHealth, {{"Authorization", "any"}}).status, 200);
}

TEST(Origins, AreMatchedExactlyOrByPort) {
  const struct {
    const char* setting;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"", "http://localhost:5173", true},
      {"", "http://127.0.0.1:1", true},
      {"", "https://app.quillmesh.example", true},
      {"", "https://app.quillmesh.example/", false},
      {"", "http://localhost", false},
      {"", "http://localhost.evil.test:80", false},
      {"", "HTTP://LOCALHOST:1", false},
      {"https://a.test, https://b.test", "https://b.test", true},
      {"https://a.test", "http://localhost:1", false},
      {" , ", "https://any.test", true},
  };
  for (const auto& [setting, origin, allowed] : cases) {
    SCOPED_TRACE(origin);
    BridgeUnderTest bridge({.env = {{"ACP_ALLOWED_ORIGINS", setting}}});
    const Reply reply = bridge->request("POST", "/acp/rpc", kHealth, {{"Origin", origin}});
    EXPECT_EQ(reply.status, allowed ? 200 : 403);
    // The allowed origin is echoed as it was sent, and a missing header reads as an empty string.
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), allowed ? origin : "");
  }
}

TEST(Origins, PreflightNeedsNoToken) {
  BridgeUnderTest bridge({.env = {{"BRIDGE_AUTH_TOKEN", "t"}}});
  for (const char* path : {"/acp/rpc", "/gateway/openclaw", "/acp-server/codex"}) {
    // Browsers send no credentials with a preflight, so demanding a token here would block every
    // cross-origin call.
    const auto preflight = [&](const char* origin) {
      return bridge->request("OPTIONS", path, "", {{"Origin", origin}, {"Authorization", ""}});
    };
    const Reply allowed = preflight("http://localhost:1");
    EXPECT_EQ(allowed.status, 204);
    EXPECT_EQ(allowed.headers.get("Access-Control-Allow-Methods"), "POST, OPTIONS, GET");
    EXPECT_EQ(allowed.headers.get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, Accept");
    EXPECT_EQ(allowed.headers.get("Access-Control-Max-Age"), "600");
    EXPECT_THAT(
        allowed.headers.values("Vary"),
        ElementsAre("Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"));
    const Reply refused = preflight("https://evil.test");
    // A refused preflight has the same status as an allowed one. What differs is the missing
    // headers, which make the browser give up.
    EXPECT_EQ(refused.status, 204);
    EXPECT_FALSE(refused.headers.has("Vary"));
  }
}

TEST(Routes, BannerPingRetiredPathsAndNotFound) {
  BridgeUnderTest bridge({.env = {{"BRIDGE_AUTH_TOKEN", "t"}}});
  const HeaderList anonymous = {{"Authorization", ""}};
  EXPECT_EQ(bridge->request("GET", "/?a", "", anonymous).body, "quillmesh-bridge is running");

  // The version is set after the bridge was built and still shows up in the ping, so it is read
  // when a request comes.
  front::SetRuntimeVersionInfo({"0123456", "v1", "2026-06-01T00:00:00Z"});
  EXPECT_EQ(
      bridge->request("GET", "/api/ping").body,
      R"({"buildDate":"2026-06-01T00:00:00Z","commit":"0123456","status":"ok","version":"v1"})");

  const Reply retired = bridge->request("POST", "/acp-server/codex");
  EXPECT_EQ(retired.status, 410);
  EXPECT_EQ(retired.body,
            R"({"error":{"code":-32004,"message":"PROVIDER_DIRECT_PATH_DISABLED: use /acp/rpc )"
            R"(provider catalog and routing"},"jsonrpc":"2.0","ok":false,"type":"res"})"
            "\n");
  // The token is checked before the path is reported as retired, so an anonymous caller gets 401
  // and not 410.
  EXPECT_EQ(bridge->request("POST", "/acp-server/hermes", "", anonymous).status, 401);

  // These are near misses of real routes: a missing or an extra slash, and different case. Paths
  // match exactly.
  for (const char* path : {"/acp-server", "/acp/", "/api/ping/", "/ACP/rpc"}) {
    EXPECT_EQ(bridge->request("GET", path).status, 404) << path;
  }
}

TEST(Dispatch, AnswersWithNothingConfigured) {
  BridgeUnderTest bridge(
      {.env = {{"GATEWAY_RPC_URL", fmt::format("ws://127.0.0.1:{}", refusedPort())}}});
  // Closing or cancelling a session that does not exist is still accepted, while cancelling an
  // unknown task is not.
  const std::pair<const char*, const char*> cases[] = {
      {"system.logs", R"({"bridgeStatus":"ok","gatewayStatus":"disconnected","bridgeLogs":[]})"},
      {"session.cancel", R"({"accepted":true})"},
      {"session.close", R"({"accepted":true,"closed":false})"},
      {"quillmesh.tasks.get", R"({"status":"not_found"})"},
      {"quillmesh.tasks.cancel", R"({"accepted":false,"status":"not_found"})"},
  };
  for (const auto& [method, result] : cases) {
    // Both sides are compared as parsed JSON, so the order of the keys does not matter here.
    EXPECT_EQ(bridge->result(method, {{"sessionId", "s"}}), json(result)) << method;
  }
}

}  // namespace
}  // namespace quillmesh::test
