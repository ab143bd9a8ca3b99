// A bridge whose gateway turns run on a fake OpenClaw gateway.
#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <memory>

#include "fakes/fake_gateway.h"
#include "support/bridge_under_test.h"

namespace quillmesh::test {

class GatewayTaskRig : public testing::Test {
 protected:
  GatewayTaskRig() {
    options.env = {{"GATEWAY_RPC_URL", fake.url()},
                   {"BRIDGE_AUTH_TOKEN", "shared"},
                   {"QUILLMESH_ARTIFACT_DOWNLOAD_SIGNING_SECRET", "signing-secret"}};
    options.timings.gateway = {.reconnectDelay = 5ms};
    // The monitor is left out unless a test asks for it: tasks.get probes.
    options.timings.tasks = {.monitorInterval = 1h,
                             .probeWait = 20ms,
                             .steadyNow = [this] { return shared::steadyNow() + skipped.load(); }};
  }

  BridgeUnderTest& bridge() {
    if (!bridge_) bridge_ = std::make_unique<BridgeUnderTest>(options);
    return *bridge_;
  }
  void restart() {
    bridge_.reset();
    bridge();
  }

  // The params of a turn that routing sends to OpenClaw.
  static Json turn(const std::string& session, Json extra = Json::object()) {
    Json params = {{"sessionId", session},
                   {"threadId", "thread-" + session},
                   {"openclawSessionKey", "agent:main:" + session},
                   {"taskPrompt", "say pong"},
                   {"routing",
                    {{"routingMode", "explicit"},
                     {"explicitExecutionTarget", "gateway"},
                     {"preferredGatewayProviderId", "openclaw"}}}};
    params.update(extra);
    return params;
  }

  // The response envelope of a session.start.
  Json submit(const Json& params) { return bridge()->rpc("session.start", params); }
  Json running(const Json& params) {
    const Json envelope = submit(params);
    EXPECT_EQ(envelope["ok"], true) << envelope;
    return envelope["result"];
  }
  Json get(const Json& handle) { return bridge()->result("quillmesh.tasks.get", handle); }
  Json cancel(const Json& handle) { return bridge()->result("quillmesh.tasks.cancel", handle); }

  // The `session.update` params that a stream carried, in order.
  static std::vector<Json> updates(const std::vector<Json>& events) {
    std::vector<Json> found;
    for (const Json& event : events) {
      if (event.value("method", "") == "session.update") found.push_back(event["params"]);
    }
    return found;
  }

  // Moves the clock by which budgets and silences are measured.
  void skip(shared::Duration time) { skipped = skipped.load() + time; }

  FakeGateway fake;
  BridgeUnderTest::Options options;
  std::atomic<shared::Duration> skipped{shared::Duration::zero()};

 private:
  std::unique_ptr<BridgeUnderTest> bridge_;
};

// Expects each member of `expected` in `actual`; null stands for an absent one.
inline void expectMembers(const Json& actual, std::string_view expected) {
  const Json members = json(expected);
  for (const auto& [key, value] : members.items()) {
    EXPECT_EQ(actual.value(key, Json()), value) << key << " in " << actual;
  }
}

}  // namespace quillmesh::test
