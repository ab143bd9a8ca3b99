/*
 * Drives the job calls of a bridge through its client, with a scripted peer agent as the provider
 * and two HTTP endpoints that record what the bridge posts: one takes webhooks, the other the tool
 * calls that carry a card. A job runs on after its submit call has answered, so the tests wait for
 * a recorded request or poll the job's record before they check an outcome. The card follows the
 * last webhook try, which lets a test wait for the card and then read final webhook counters.
 */
#include <gmock/gmock.h>

#include "fakes/fake_http_endpoint.h"
#include "fakes/fake_provider.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

Json summary(int pending, int running, int completed, int failed) {
  return {{"pending", pending}, {"running", running}, {"completed", completed}, {"failed", failed}};
}

class Jobs : public testing::Test {
 protected:
  // Has to run before any call, since the bridge does not exist until then. The default retry wait
  // of 1ms keeps tests with failing webhooks short.
  void start(session::jobs::JobLimits limits = {.webhookRetryWait = 1ms}) {
    bridge.emplace(BridgeUnderTest::Options{
        .env = {{"HERMES_RPC_URL", peer.url(Wire::WebSocket)},
                {"OPENCLAW_TOOLS_INVOKE_URL", tools.url()}},
        .timings = {.providerProbe = kPatience, .jobs = std::move(limits)}});
  }

  Json call(std::string_view name, Json params = Json::object()) {
    return bridge->client().result(fmt::format("quillmesh.jobs.{}", name), std::move(params));
  }

  std::string submit(Json params) { return call("submit", std::move(params))["jobId"]; }

  // The job's record, once `key` has the given value.
  Json awaitJob(const std::string& id, const char* key, const Json& value) {
    // Declared outside the lambda so that a timeout can print the last record seen. That record is
    // returned even then, and the test goes on with it.
    Json record;
    EXPECT_TRUE(waitFor([&] {
      return (record = call("get", {{"jobId", id}}))[key] == value;
    })) << record;
    return record;
  }

  FakePeerAgent peer;
  FakeHttpEndpoint webhook;
  FakeHttpEndpoint tools;
  // Atomic because the bridge's clock may read it on another thread while the test moves it.
  std::atomic<shared::Duration> clockAhead{};
  // Declared last and so destroyed first, while the endpoints it talks to and the clock offset it
  // reads still exist.
  std::optional<BridgeUnderTest> bridge;
};

TEST_F(Jobs, RunATurnAndReportIt) {
  start();
  EXPECT_EQ(call("list"), (Json{{"jobs", Json::array()}, {"summary", summary(0, 0, 0, 0)}}));
  EXPECT_EQ(call("get", {{"jobId", " x "}}), json(R"({"status":"not_found","jobId":"x"})"));

  // Holding the answer keeps the turn open until release(), which is what makes the "running"
  // count below certain to be seen.
  peer.on("session.start", {.result = {{"output", "job-output"}}, .held = true});
  SocketClient socket = bridge->client().webSocket();
  Json answer = socket.call("quillmesh.jobs.submit", json(R"({"agent":"hermes","prompt":"go",
      "cwd":"/w","threadId":"t","routing":{"routingMode":"auto"},"timeoutMs":1e300})"))["result"];
  const std::string id = answer["jobId"];
  EXPECT_THAT(id, MatchesRegex("job-[0-9]{19}"));
  // Without a sessionId in the request, the job's own id serves as the session's.
  EXPECT_EQ(
      answer,
      (Json{{"jobId", id}, {"status", "pending"}, {"sessionId", id}, {"providerId", "hermes"}}));
  EXPECT_TRUE(socket.notifications.empty()) << "updates follow the answer";
  EXPECT_EQ(socket.read()["params"]["event"], "started");

  // The "auto" routing of the request reaches the peer as an explicit choice, with the provider
  // taken from "agent". The huge timeout is passed on unchanged and must not end the job early.
  Json sent = json(R"({"agent":"hermes","prompt":"go","taskPrompt":"go","cwd":"/w",
      "workingDirectory":"/w","threadId":"t","timeoutMs":1e300,"routing":{"routingMode":"explicit",
      "explicitExecutionTarget":"singleAgent","explicitProviderId":"hermes"}})");
  sent["sessionId"] = id;
  // The turn is the second call the peer gets, so waiting for just one could pick up the earlier
  // call.
  EXPECT_EQ(peer.calls().await(2).back().params, sent);
  EXPECT_EQ(call("stats"), (Json{{"summary", summary(0, 1, 0, 0)}}));

  peer.release();
  Json record = awaitJob(id, "status", "completed");
  EXPECT_EQ(record["result"]["output"], "job-output");
  std::vector<std::string> keys;
  for (const auto& member : record.items()) keys.push_back(member.key());
  // An exact list: a finished record that gains or loses a member fails here.
  EXPECT_THAT(keys, ElementsAre("completedAt", "createdAt", "durationMs", "elapsedMs", "jobId",
                                "providerId", "result", "sessionId", "startedAt", "status",
                                "threadId", "webhookSent", "webhookTries"));
  Json listed = call("list");
  EXPECT_EQ(listed["jobs"][0]["jobId"], id);
  EXPECT_EQ(listed["summary"], summary(0, 0, 1, 0));
}

// The provider may be named by "provider", "providerId" or the routing's explicitProviderId, and
// the channel falls back to "discord". The peer echoes the "answer" member of the turn's params as
// its result, so each case scripts its own outcome. A failure without an error text ends the card
// after "failed".
TEST_F(Jobs, PostACardWithTheirOutcome) {
  start();
  peer.on("session.start", [](const FakeProvider::Call& turn) {
    return FakeProvider::Answer{.result = turn.params["answer"]};
  });
  const struct {
    std::string params, channel, outcome;
  } cases[] = {
      {R"({"provider":"hermes","answer":{"output":"done"},"channel":"chat","accountId":"a"})",
       "chat", "completed\n\ndone"},
      {R"({"timeoutMs":9223372036854})", "discord", "failed\n\nROUTING_REQUIRED"},
      {R"({"providerId":"hermes","answer":{"success":false,"error":"E"}})", "discord",
       "failed\n\nE"},
      {R"({"routing":{"explicitProviderId":"hermes"},"answer":{"success":false}})", "discord",
       "failed"},
  };
  std::size_t cards = 0;
  for (const auto& c : cases) {
    Json params = json(c.params);
    params["discordTarget"] = "room";
    const std::string text = fmt::format("### QuillMesh job {}: {}", submit(params), c.outcome);
    const Json args = {{"channel", c.channel}, {"target", "room"}, {"message", text}};
    // Requests add up over the cases, so waiting for one more makes the last of them this case's
    // card.
    EXPECT_EQ(tools.requests().await(++cards).back().json(),
              (Json{{"tool", "message"}, {"action", "send"}, {"args", args}}));
  }
}

TEST_F(Jobs, RetryAWebhookWithTheSameBodyUntilItIsTaken) {
  constexpr auto kWait = 50ms;
  start({.webhookRetryWait = kWait});
  webhook.answerWith([](const FakeHttpEndpoint::Request&, std::size_t index) {
    return FakeHttpEndpoint::Answer{.status = index == 0 ? 500 : 204, .body = ""};
  });
  const std::string id =
      submit({{"providerId", "hermes"}, {"webhookUrl", webhook.url("/hook")}, {"target", "room"}});
  tools.requests().await(1);
  EXPECT_EQ(awaitJob(id, "webhookSent", true)["webhookTries"], 2);

  const auto posts = webhook.requests().all();
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_GE(posts[1].at - posts[0].at, kWait);
  // The body is fixed before the first try, so the second post still says webhookTries 0 although
  // the record ends at 2.
  EXPECT_EQ(posts[1].body, posts[0].body);
  EXPECT_EQ(posts[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].json()["result"]["output"], "pong");
  EXPECT_EQ(posts[0].json()["webhookTries"], 0);
}

// None of these jobs names a provider, yet a failed job still reports. A redirect is a failed try
// and is not followed: three posts to "/hook" and none to "/elsewhere" make the three counted at
// the end. URLs of another scheme cost no try at all.
TEST_F(Jobs, ABadWebhookCostsItsTriesAndNothingElse) {
  start();
  webhook.answer({.status = 307, .headers = {{"Location", webhook.url("/elsewhere")}}});
  const std::pair<std::string, int> cases[] = {
      {webhook.url("/hook"), 3},
      {fmt::format("http://127.0.0.1:{}/", refusedPort()), 3},
      {"file:///etc/passwd", 0},
      {webhook.url().replace(0, 4, "ws"), 0},
  };
  std::size_t cards = 0;
  for (const auto& [url, tries] : cases) {
    const std::string id = submit({{"callbackUrl", url}, {"target", "room"}});
    tools.requests().await(++cards);
    // No polling is needed, as the card is posted after the last try.
    Json record = call("get", {{"jobId", id}});
    EXPECT_EQ(record["webhookTries"], tries) << url;
    EXPECT_EQ(record["webhookSent"], false);
  }
  EXPECT_EQ(webhook.requests().size(), 3U);
}

TEST_F(Jobs, GiveUpOnASilentProviderAndASilentWebhook) {
  // The sweep's clock stands still, so only the job's own deadline can end it.
  start({.webhookRetryWait = 1ms, .callback = 20ms, .now = [] { return shared::SteadyTime(); }});
  peer.on("session.start", {.held = true});
  // Each of the three tries can end only through the 20ms callback limit.
  webhook.answer({.stall = true});
  // The timeout is given as text here and still has to be honoured.
  const std::string id =
      submit({{"providerId", "hermes"}, {"timeoutMs", "20"}, {"callbackUrl", webhook.url()}});
  EXPECT_EQ(awaitJob(id, "webhookTries", 3)["error"], "job exceeded timeout");
}

TEST_F(Jobs, TheSweepFailsAnOverdueJobForGood) {
  start({.now = [this] { return shared::steadyNow() + clockAhead.load(); }});
  peer.on("session.start", {.result = {{"output", "late"}}, .held = true});
  const Json params = {{"providerId", "hermes"}, {"callbackUrl", webhook.url()}};
  const std::string overdue = submit(params);
  // The turn must have reached the peer before the clock moves, or the job might still be counted
  // as pending.
  peer.calls().await(2);
  clockAhead = 500s;
  EXPECT_EQ(call("stats")["summary"], summary(0, 1, 0, 0));
  clockAhead = 601s;
  // The first call after the jump already shows the failure. Without a timeoutMs the job outlives
  // 500s but not 601s.
  EXPECT_EQ(call("stats")["summary"], summary(0, 0, 0, 1));
  EXPECT_EQ(webhook.requests().await(1)[0].json()["error"], "job exceeded timeout");

  // The overdue turn now ends, ahead of a whole second job.
  peer.release();
  // Waiting for a full second job gives the late answer time to do damage, if it could. One
  // webhook post for each job shows that the overdue one did not report twice.
  awaitJob(submit(params), "webhookSent", true);
  Json record = call("get", {{"jobId", overdue}});
  EXPECT_EQ(record["status"], "failed");
  EXPECT_FALSE(record.contains("result"));
  EXPECT_EQ(webhook.requests().size(), 2U);
}

// A running job does not count towards the limit of two, however old it is. With three failures
// after it, just failed[0] is dropped.
TEST_F(Jobs, OnlyTheOldestFinishedJobsAreForgotten) {
  start({.maxFinishedJobs = 2});
  peer.on("session.start", {.held = true});
  const std::string running = submit({{"providerId", "hermes"}});
  awaitJob(running, "status", "running");
  std::vector<std::string> failed;
  // Each failure is awaited before the next submit, which fixes the order in which the jobs
  // finish.
  while (failed.size() < 3)
    awaitJob(failed.emplace_back(submit(Json::object())), "status", "failed");

  Json listed = call("list");
  std::vector<std::string> ids;
  for (Json& record : listed["jobs"]) ids.push_back(record["jobId"]);
  EXPECT_THAT(ids, ElementsAre(running, failed[1], failed[2]));
  EXPECT_EQ(listed["summary"], summary(0, 1, 0, 2));
  EXPECT_EQ(call("stats")["summary"], listed["summary"]);
}

}  // namespace
}  // namespace quillmesh::test
