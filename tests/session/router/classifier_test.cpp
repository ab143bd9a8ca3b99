/*
 * Drives routing through a whole bridge whose model endpoint is a fake HTTP server, then looks at
 * the decision and at the requests the server saw. The fake is created first because the bridge
 * takes its URL from the environment built here, and it answers every later request with the reply
 * last set. The label is seen only through its effect on the decision, so the prompts are chosen
 * so that nothing else gives the same result. URL normalisation alone is tested by a direct call.
 */
#include "fakes/fake_http_endpoint.h"
#include "session/router/model_endpoint.h"
#include "session/router/routing.h"

namespace quillmesh::test {
namespace {

using Answer = FakeHttpEndpoint::Answer;

Answer completion(std::string_view content, int status = 200) {
  const Json choice = {{"message", {{"content", content}}}};
  return {status, shared::writeJson({{"choices", Json::array({choice})}})};
}

// insert() keeps entries that are already in env, so a test's own LLM_API_KEY wins over
// "bridge-key".
BridgeUnderTest::Options asking(const FakeHttpEndpoint& model, shared::Env::Map env = {}) {
  env.insert({{"LLM_BASE_URL", model.url("/")}, {"LLM_API_KEY", "bridge-key"}});
  return {.env = std::move(env)};
}

// Without a provider on offer, only a label can send a plain prompt to a single agent.
bool labelledSingleAgent(BridgeUnderTest& bridge, Json params = Json::object()) {
  return placeOf(resolve(bridge, kPlainPrompt, Json::object(), params)) == "single-agent//";
}

TEST(Classifier, IsAskedOnlyWhenNothingElseDecides) {
  FakeHttpEndpoint model;
  model.answer(completion("Looks like GATEWAY-chat."));
  BridgeUnderTest bridge(asking(model, offering({"CODEX_RPC_URL"})));
  // A keyword, another keyword and an explicit target each settle the route, so the count stays at
  // zero.
  resolve(bridge, "a pdf");
  resolve(bridge, "the news");
  resolve(bridge, kPlainPrompt, {{"explicitExecutionTarget", "agent"}});
  EXPECT_EQ(model.requests().size(), 0);

  const TempDir project;
  project.write(".quillmesh/memory.md", "preferred-route: single-agent\n");
  // The offered provider and the remembered route both point to single-agent, so a gateway result
  // can only come from the label. It is found inside a sentence and in any case.
  EXPECT_EQ(placeOf(resolve(bridge, " tidy this up ", Json::object(),
                            {{"workingDirectory", project.path()}})),
            "gateway//openclaw");
  const auto request = model.requests().all().at(0);
  // The base URL was given as "/" without v1, so this path also shows that v1 was added once.
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.headers.get("Authorization"), "Bearer bridge-key");
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(request.body,
            R"({"max_tokens":4096,"messages":[{"content":"Classify the user task into exactly one )"
            R"(label: single-agent or gateway. Return only the label.","role":"system"},)"
            R"({"content":"tidy this up","role":"user"}],"model":"gpt-4o","stream":false})");
}

TEST(Classifier, GivesNoLabelForABadAnswer) {
  FakeHttpEndpoint model;
  BridgeUnderTest bridge(asking(model));
  // When both labels occur, single-agent wins. This also proves that the bridge can yield true
  // before the loop expects false.
  model.answer(completion("gateway or Single-Agent"));
  EXPECT_TRUE(labelledSingleAgent(bridge));
  // Most rows carry the label where a lax reader would still find it: behind a 401, before 5 MiB
  // of blanks, as bare text, or with choices of the wrong shape.
  for (const Answer& answer :
       {completion("single-agent", 401), completion("no idea"), completion(" "),
        completion("single-agent" + std::string(5 << 20, ' ')), Answer{.body = "single-agent"},
        Answer{.body = R"({"choices":[]})"}, Answer{.body = R"({"choices":["single-agent"]})"},
        Answer{.body = R"({"choices":{"message":{"content":"single-agent"}}})"}}) {
    model.answer(answer);
    EXPECT_FALSE(labelledSingleAgent(bridge)) << answer.body.substr(0, 80);
  }
}

TEST(Classifier, GivesUpOnASilentEndpoint) {
  FakeHttpEndpoint model;
  model.answer({.stall = true});
  BridgeUnderTest::Options options = asking(model);
  // Routing must still return a decision once this limit passes; only the label is lost.
  options.timings.routing.classifier = 50ms;
  BridgeUnderTest bridge(options);
  EXPECT_FALSE(labelledSingleAgent(bridge));
}

TEST(Classifier, KeepsTheBridgesKeyFromOtherEndpoints) {
  FakeHttpEndpoint configured, foreign;
  BridgeUnderTest bridge(asking(configured, {{"ACP_ROUTING_MODEL", "small"}}));
  // Nothing may be sent for a foreign URL without its own key, a key whose line break would start
  // a new header, or a URL that is not HTTP.
  labelledSingleAgent(bridge, {{"aiGatewayBaseUrl", foreign.url()}});
  labelledSingleAgent(bridge, {{"aiGatewayApiKey", "a\r\nX-Forged: 1"}});
  labelledSingleAgent(bridge, {{"aiGatewayBaseUrl", "file:///etc"}, {"aiGatewayApiKey", "own"}});
  EXPECT_EQ(foreign.requests().size() + configured.requests().size(), 0);

  // A caller's own key may go to the caller's URL or, without one, to the configured URL. Each
  // endpoint gets exactly one request.
  labelledSingleAgent(bridge, {{"aiGatewayBaseUrl", foreign.url()}, {"aiGatewayApiKey", "own"}});
  labelledSingleAgent(bridge, {{"aiGatewayApiKey", "own"}});
  for (const FakeHttpEndpoint* model : {&foreign, &configured}) {
    ASSERT_EQ(model->requests().size(), 1);
    EXPECT_EQ(model->requests().all()[0].headers.get("Authorization"), "Bearer own");
    EXPECT_EQ(model->requests().all()[0].json()["model"], "small");
  }

  // A blank key counts as none, so the count is still the one from above.
  BridgeUnderTest keyless(asking(configured, {{"LLM_API_KEY", " "}}));
  labelledSingleAgent(keyless);
  EXPECT_EQ(configured.requests().size(), 1);
}

TEST(Classifier, VerifiesTheEndpointsCertificate) {
  FakeHttpEndpoint model({.tls = true});
  model.answer(completion("single-agent"));
  BridgeUnderTest wary(asking(model));
  EXPECT_FALSE(labelledSingleAgent(wary));
  BridgeUnderTest trusting(asking(model, {{"SSL_CERT_FILE", testCaFile()}}));
  EXPECT_TRUE(labelledSingleAgent(trusting));
  // The one request is the trusting bridge's: the wary one gave up before sending any.
  EXPECT_EQ(model.requests().size(), 1);
}

TEST(ModelEndpoint, BaseURLsEndInV1) {
  using session::router::NormalizeBaseURL;
  EXPECT_EQ(NormalizeBaseURL("  "), session::router::kDefaultModelBaseURL);
  EXPECT_EQ(NormalizeBaseURL("http://h/v1"), "http://h/v1");
  EXPECT_EQ(NormalizeBaseURL("http://h/api//"), "http://h/api/v1");
  // A trailing slash hides the v1 suffix, so a second one is added.
  EXPECT_EQ(NormalizeBaseURL("http://h/v1/"), "http://h/v1/v1");
}

}  // namespace
}  // namespace quillmesh::test
