#include <gmock/gmock.h>

#include "fakes/fake_http_endpoint.h"
#include "front/forwarding/forward_url.h"
#include "front/forwarding/task_router.h"
#include "support/bridge_process.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using front::forwarding::distributedTaskRouter;
using shared::awaitable;
using shared::Env;
using shared::net::HttpExchange;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kTarget[] = "X-QuillMesh-Forward-Target";
constexpr char kForwarded[] = "X-QuillMesh-Bridge-Forwarded";
constexpr char kHop[] = "X-QuillMesh-Forward-Hop";
constexpr char kTrace[] = "X-QuillMesh-Forward-Trace";
constexpr char kSource[] = "X-QuillMesh-Forward-Source";

// A node "edge" that sends every turn to "worker" at `endpoint`.
std::string edgeYaml(std::string_view endpoint) {
  return fmt::format(R"(
    distributed:
      local_node_id: edge
      task_forward_peer_id: worker
      nodes: [{{id: edge}}, {{id: worker, bridge_endpoint: "{}"}}])",
                     endpoint);
}

std::string turn(Json id = "task-1") {
  return shared::writeJson(rpcRequest("session.start", {{"sessionId", "s1"}}, std::move(id)));
}

// Decisions only: nothing here is ever dialled.
class Decisions : public testing::Test {
 protected:
  ~Decisions() override { runtime.stop(); }

  bool configure(const std::string& distributed, Env::Map env = {}) {
    routers.push_back(distributedTaskRouter::newDistributedTaskRouter(
        front::parseBridgeConfig("distributed: {" + distributed + "}"), Env(std::move(env)),
        dialer));
    return routers.back() != nullptr;
  }

  // "target via nextHop at endpoint", "local" or the error.
  std::string decide(const char* method, const char* params = "{}", const HeaderList& list = {}) {
    shared::net::Headers headers;
    for (const auto& [name, value] : list) headers.add(name, value);
    const auto decision =
        routers.back()->forwardDecision(headers, {.Method = method, .Params = json(params)});
    if (const auto* refusal = std::get_if<front::forwarding::Refuse>(&decision)) {
      return refusal->message;
    }
    const auto* forward = std::get_if<front::forwarding::distributedForwardDecision>(&decision);
    if (forward == nullptr) return "local";
    const auto& [target, nextHop, endpoint] = *forward;
    return fmt::format("{} via {} at {}", target, nextHop, endpoint);
  }

  shared::Runtime runtime{1};
  shared::net::Dialer dialer{runtime, Env()};
  std::vector<std::unique_ptr<distributedTaskRouter>> routers;
};

TEST_F(Decisions, NeedAKnownLocalNodeAndARule) {
  EXPECT_FALSE(configure("task_forward_peer_id: quillmesh-bridge"));
  EXPECT_FALSE(configure("local_node_id: quillmesh-bridge, topology: dual-node"));
  EXPECT_FALSE(configure("local_node_id: nobody, task_forward_peer_id: quillmesh-bridge"));
}

TEST_F(Decisions, UseTheBuiltInNodesUnlessReplaced) {
  const LogCapture log;
  const std::string pair =
      "local_node_id: cn-quillmesh-bridge, task_forward_peer_id: quillmesh-bridge";
  const std::string primary = "quillmesh-bridge via quillmesh-bridge at ";
  ASSERT_TRUE(configure(pair));
  EXPECT_EQ(decide("session.start"), primary + "http://10.0.0.1:8787");
  ASSERT_TRUE(configure(pair, {{"QUILLMESH_BRIDGE_PRIMARY_ENDPOINT", "http://u:pw@127.0.0.9:1"}}));
  EXPECT_EQ(decide("session.start"), primary + "http://u:pw@127.0.0.9:1");
  ASSERT_TRUE(configure(pair + ", nodes: [{id: ' quillmesh-bridge ', bridge_endpoint: e}]"));
  EXPECT_EQ(decide("session.start"), primary + "e");
  EXPECT_EQ(log.matching(R"(nextHop="quillmesh-bridge" endpoint="http://127.0.0.9:1")").size(), 1U);
}

TEST_F(Decisions, RotateOverASelectorAndKeepSessionsInPlace) {
  ASSERT_TRUE(configure(R"(local_node_id: edge,
      nodes: [{id: edge, role: executor, capabilities: [openclaw]},
              {id: b, role: Executor, capabilities: [x, " OpenClaw "], bridge_endpoint: B},
              {id: a, role: executor, capabilities: [openclaw], bridge_endpoint: A},
              {id: c, role: executor, bridge_endpoint: C}],
      forwarding: {rules: [{methods: ["*"], target: {strategy: ROUND_ROBIN,
                            selector: {role: executor, capability: openclaw}}}]})"));
  const std::tuple<const char*, const char*, const char*> turns[] = {
      {"session.start", R"({"sessionId":"s1"})", "a"},
      {"session.start", R"({"sessionId":"s2"})", "b"},
      {"session.message", R"({"sessionId":"s2","threadId":"t"})", "b"},
      {"session.start", R"({"threadId":"s2"})", "a"},
      {"session.message", R"({"threadId":"s2"})", "a"},
      {" session.start ", "{}", "b"},
      {"session.start", "{}", "a"},
      {"session.cancel", R"({"sessionId":"s1"})", "local"},
  };
  for (const auto& [method, params, node] : turns) {
    EXPECT_THAT(decide(method, params), StartsWith(node)) << method << params;
  }
}

TEST_F(Decisions, StopAtTheFirstMatchingRule) {
  ASSERT_TRUE(configure(R"(local_node_id: edge, task_forward_peer_id: ignored,
      nodes: [{id: edge}, {id: b, zone: eu, bridge_endpoint: B}, {id: a, zone: eu, bridge_endpoint: A}],
      forwarding: {rules: [{methods: [session.message], target: {selector: {zone: mars}}},
                           {methods: ["*"], target: {selector: {zone: EU}, strategy: random}}]})"));
  EXPECT_EQ(decide("session.message"), "local");
  EXPECT_EQ(decide("session.start"), "a via a at A");
  EXPECT_EQ(decide("session.start"), "a via a at A");
}

TEST_F(Decisions, FollowTheHeadersOfPeersOnly) {
  ASSERT_TRUE(
      configure(R"(local_node_id: hub, task_forward_peer_id: worker, task_forward_token: fwd,
      nodes: [{id: hub}, {id: worker, bridge_endpoint: W}, {id: relay, bridge_endpoint: R}, {id: bare}],
      forwarding: {hop_limit: 2, routes: [{target_node_id: far, next_hop_node_id: worker},
                                          {target_node_id: far, next_hop_node_id: relay},
                                          {target_node_id: far, next_hop_node_id: far},
                                          {target_node_id: back, next_hop_node_id: hub}]})"));
  const std::string mismatch =
      "TASK_FORWARD_TOKEN_MISMATCH: the sending node's forwarding token is not this node's";
  const std::pair<HeaderList, const char*> cases[] = {
      {{{kForwarded, "1"}}, "local"},
      {{{kTarget, "HUB"}}, "local"},
      {{{kTarget, "back"}}, "local"},
      {{{kTarget, "far"}, {kHop, "1"}}, "far via relay at R"},
      {{{kTarget, "far"}, {kHop, "-9"}}, "far via relay at R"},
      {{{kTarget, "far"}, {kHop, "2"}}, "TASK_FORWARD_HOP_LIMIT_EXCEEDED: 2"},
      {{{kTarget, "far"}, {kHop, "9223372036854775807"}}, "TASK_FORWARD_HOP_LIMIT_EXCEEDED: 2"},
      {{{kTarget, "ghost"}}, "TASK_FORWARD_PEER_UNKNOWN: ghost"},
      {{{kTarget, "bare"}}, "TASK_FORWARD_ENDPOINT_MISSING: bare"},
  };
  // A client's own target is ignored; a request marked as forwarded by a node whose token differs
  // would otherwise be sent back and forth until the hop limit.
  for (auto [headers, outcome] : cases) {
    const bool marked = headers.front().first == kForwarded;
    headers.emplace_back("Authorization", "bearer  fwd");
    EXPECT_EQ(decide("session.start", "{}", headers), outcome);
    EXPECT_EQ(decide("health", "{}", headers), outcome);
    headers.back().second = "Bearer client";
    EXPECT_EQ(decide("health", "{}", headers), marked ? mismatch : "local");
  }
  EXPECT_EQ(decide("session.start", "{}", {{kForwarded, "1"}, {kTarget, "relay"}}), mismatch);
}

TEST(ForwardUrl, AcceptsOnlyPrivatePlainHttp) {
  const auto url = [](const char* endpoint) {
    const auto built = front::forwarding::distributedForwardURL(endpoint, "/acp/rpc");
    return built ? *built : built.error().message;
  };
  for (const std::string endpoint :
       {"http://localhost:1", "http://10.1.2.3", "http://172.31.0.1", "http://192.168.0.1",
        "http://169.254.0.1", "http://[::1]:1", "http://[fd00::1]", "http://[fe80::1]"}) {
    EXPECT_EQ(url(endpoint.c_str()), endpoint + "/acp/rpc");
  }
  EXPECT_EQ(url(" HTTP://127.0.0.1/base//?q=1// "), "HTTP://127.0.0.1/base/acp/rpc");
  for (const char* endpoint :
       {"https://10.0.0.1", "ws://127.0.0.1", "http://LOCALHOST", "http://peer.test",
        "http://172.32.0.1", "http://10.0.0.1@192.0.2.1", "http://[2001:db8::1]",
        "http://[::ffff:192.0.2.1]", "http://[fe80::1%25eth0]"}) {
    EXPECT_EQ(url(endpoint), "TASK_FORWARD_ENDPOINT_INSECURE: use a private VPN endpoint")
        << endpoint;
  }
  EXPECT_EQ(url("10.0.0.1:8787/"), "TASK_FORWARD_ENDPOINT_INVALID: 10.0.0.1:8787");
  EXPECT_EQ(url("localhost:8787"), "TASK_FORWARD_ENDPOINT_INVALID: localhost:8787");
}

TEST(RouteStore, RoutesLapseWithoutBeingExtended) {
  shared::SteadyTime now;
  front::forwarding::distributedSessionRouteStore store(10s, [&] { return now; });
  store.set("old", "a");
  now += 10s;
  store.set("new", "b");
  EXPECT_EQ(store.get("old"), "a");
  now += 1ns;
  EXPECT_EQ(store.get("old"), std::nullopt);
  EXPECT_EQ(store.sweep(), 1U);
  EXPECT_EQ(store.get("new"), "b");
}

TEST(Relay, SendsItsOwnHeadersAndReturnsThePeersAnswer) {
  FakeHttpEndpoint peer;
  peer.answer({.status = 307,
               .body = "moved",
               .headers = {{"Content-Type", "text/x"}, {"Location", peer.url("/next")}}});
  BridgeUnderTest edge(
      {.env = {{"BRIDGE_AUTH_TOKEN", "client"}, {"BRIDGE_TASK_FORWARD_TOKEN", "fwd"}},
       .yaml = edgeYaml(peer.url("/base/"))});

  const Reply reply =
      edge->request("POST", "/acp/rpc?q=1", turn(),
                    {{"Origin", "http://localhost:1"}, {"Cookie", "c"}, {kHop, "x"}});
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.body, "moved");
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/x");
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), "http://localhost:1");
  EXPECT_FALSE(reply.headers.has("Location"));

  edge->request("POST", "/gateway/openclaw", turn(nullptr));
  const auto seen = peer.requests().all();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].target, "/base/acp/rpc");
  EXPECT_EQ(
      seen[0].body,
      R"({"jsonrpc":"2.0","id":"task-1","method":"session.start","params":{"sessionId":"s1"}})");
  EXPECT_THAT(seen[0].headers.values("Authorization"), ElementsAre("Bearer fwd"));
  const HeaderList expected = {{kForwarded, "1"},   {kSource, "edge"},
                               {kTarget, "worker"}, {kTrace, "task-1"},
                               {kHop, "1"},         {"Origin", "http://localhost:1"},
                               {"Cookie", ""},      {"Accept", ""}};
  for (const auto& [name, value] : expected) EXPECT_EQ(seen[0].headers.get(name), value) << name;

  EXPECT_EQ(seen[1].target, "/base/gateway/openclaw");
  EXPECT_EQ(seen[1].json()["params"]["executionTarget"], "gateway");
  EXPECT_THAT(std::string(seen[1].headers.get(kTrace)), testing::MatchesRegex("[0-9a-z]{12,13}"));
}

TEST(Relay, ReportsItsFailures) {
  const std::string down = fmt::format("http://127.0.0.1:{}", refusedPort());
  const std::tuple<std::string, Json, const char*> cases[] = {
      {"", "a", "TASK_FORWARD_ENDPOINT_MISSING: worker"},
      {"worker", nullptr, "TASK_FORWARD_ENDPOINT_INVALID: worker"},
      {"https://127.0.0.1", 7, "TASK_FORWARD_ENDPOINT_INSECURE: "},
      {down, "a\r\nX-Injected: 1", "TASK_FORWARD_REQUEST_BUILD_FAILED: "},
      {down, "a", "TASK_FORWARD_FAILED: dial tcp"},
  };
  for (const auto& [endpoint, id, message] : cases) {
    BridgeUnderTest edge({.yaml = edgeYaml(endpoint)});
    const Reply reply = edge->request("POST", "/acp/rpc", turn(id));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.json()["id"], id);
    EXPECT_EQ(reply.json()["error"]["code"], -32060);
    EXPECT_THAT(reply.json()["error"]["message"].get<std::string>(), StartsWith(message));
  }
}

TEST(Relay, RefusesARequestThatAnotherNodeForwardedWithADifferentToken) {
  FakeHttpEndpoint back;
  BridgeUnderTest edge({.env = {{"BRIDGE_AUTH_TOKEN", "edge"}, {"BRIDGE_REVIEW_AUTH_TOKEN", "hub"}},
                        .yaml = edgeYaml(back.url())});
  const Reply reply = edge->request(
      "POST", "/acp/rpc", turn(),
      {{"Authorization", "Bearer hub"}, {kForwarded, "1"}, {kTarget, "edge"}, {kHop, "1"}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.json()["error"],
            json(R"({"code":-32060,"message":"TASK_FORWARD_TOKEN_MISMATCH: )"
                 R"(the sending node's forwarding token is not this node's"})"));
  EXPECT_EQ(back.requests().size(), 0U);
}

// A last node that sends one event and waits to be told how to go on.
class StreamingNode {
 public:
  explicit StreamingNode(std::string address = "127.0.0.1:0")
      : server_([this](HttpExchange& exchange) { return serve(exchange); },
                {.address = std::move(address)}) {}

  std::string url() const { return server_.url(); }

  Recorder<shared::net::HttpRequest> requests;
  shared::OneShot<bool> finishCleanly;
  std::atomic<bool> abandoned = false;

 private:
  awaitable<void> serve(HttpExchange& exchange) {
    requests.add(exchange.request());
    exchange.responseHeaders().set("Content-Type", "text/event-stream");
    const auto stream = exchange.stream(200);
    stream->write("data: 1\n\n");
    const bool told = co_await shared::runUntil(finish(*stream), exchange.clientGone());
    abandoned = !told;
  }

  awaitable<void> finish(shared::net::ResponseStream& stream) {
    const bool cleanly = co_await finishCleanly.wait();
    if (!cleanly) co_return stream.abort();
    stream.write("data: 2\n\ndata: [DONE]\n\n");
  }

  TestServer server_;
};

TEST(Relay, EndsWhenTheClientLeaves) {
  StreamingNode worker;
  BridgeUnderTest edge({.yaml = edgeYaml(worker.url())});
  EXPECT_EQ(edge->stream(json(turn())).next(), 1);
  EXPECT_TRUE(waitFor([&] { return worker.abandoned.load(); }));
}

TEST(Relay, DoesNotPassACutReplyOffAsWhole) {
  StreamingNode worker;
  BridgeUnderTest edge({.yaml = edgeYaml(worker.url())});
  RawConnection client(edge.port());
  client.send(fmt::format("POST /acp/rpc HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}",
                          turn().size(), turn()));
  client.readUntil("data: 1\n\n\r\n");
  worker.finishCleanly.set(false);
  EXPECT_EQ(client.readToEnd(), "");
}

// A real bridge at 127.0.0.<host> that reaches "worker" through its neighbour at `nextUrl`.
BridgeProcess chainNode(int host, const std::string& nextUrl, int hopLimit = 0) {
  return BridgeProcess({.env = {{"BRIDGE_LISTEN_ADDR", fmt::format("127.0.0.{}:0", host)},
                                {"BRIDGE_AUTH_TOKEN", "shared"}},
                        .yaml = fmt::format(R"(
        distributed:
          local_node_id: node-{0}
          task_forward_peer_id: worker
          nodes: [{{id: node-{0}}}, {{id: neighbour, bridge_endpoint: "{1}"}}]
          forwarding:
            hop_limit: {2}
            routes: [{{target_node_id: worker, next_hop_node_id: neighbour}}])",
                                            host, nextUrl, hopLimit)});
}

TEST(Chain, ThreeProcessesRelayAStreamFrameByFrame) {
  StreamingNode worker("127.0.0.4:0");
  const BridgeProcess third = chainNode(3, worker.url());
  const BridgeProcess second = chainNode(2, third.url());
  const BridgeProcess first = chainNode(1, second.url());
  Client client(first.url(), {{"Authorization", "shared"}});

  EventStream events = client.stream(json(turn()));
  EXPECT_EQ(events.headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(events.next(), 1);
  worker.finishCleanly.set(true);
  EXPECT_THAT(events.rest(), ElementsAre(2));

  const HeaderList expected = {{kSource, "node-1"},
                               {kTarget, "worker"},
                               {kTrace, "task-1"},
                               {kHop, "3"},
                               {"Accept", "text/event-stream"},
                               {"Authorization", "Bearer shared"}};
  const shared::net::Headers seen = worker.requests.all().at(0).headers;
  for (const auto& [name, value] : expected) EXPECT_EQ(seen.get(name), value) << name;
}

TEST(Chain, TheSecondProcessAnswersOrRefuses) {
  const BridgeProcess second = chainNode(2, "http://127.0.0.1:1", 1);
  const BridgeProcess first = chainNode(1, second.url());
  Client client(first.url(), {{"Authorization", "shared"}});

  const Reply refused = client.request("POST", "/acp/rpc", turn());
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(refused.body, HasSubstr("TASK_FORWARD_HOP_LIMIT_EXCEEDED: 1"));

  const BridgeProcess worker(
      {.env = {{"BRIDGE_LISTEN_ADDR", "127.0.0.3:0"}, {"BRIDGE_AUTH_TOKEN", "shared"}}});
  const BridgeProcess edge = chainNode(1, worker.url());
  const Reply logs =
      Client(edge.url(), {{"Authorization", "shared"}})
          .request("POST", "/acp/rpc", R"({"id":1,"method":"system.logs"})", {{kTarget, "worker"}});
  EXPECT_THAT(logs.body, HasSubstr("event=listening addr=127.0.0.3:"));
}

}  // namespace
}  // namespace quillmesh::test
