// The admission gate and the settings of gateway tasks.
#include "tasks/admission_gate.h"

#include <gmock/gmock.h>

#include "shared/duration.h"
#include "shared/runtime.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

using session::AdmissionRelease;
using shared::awaitable;
using tasks::openClawGatewayAdmissionGate;

TEST(Durations, ReadAndWriteTheirText) {
  // Zero needs no unit, but "5" is refused for lacking one. Durations count nanoseconds in 64
  // bits, so 0.0000000001s, a tenth of one, is cut to 0. The largest value is about 9223372036.85
  // seconds, so 9223372037s and 2562048h, which is 9223372800 seconds, are refused.
  const std::pair<std::string_view, std::optional<shared::Duration>> cases[] = {
      {"45s", 45s},       {"0", 0s},        {"-0", 0s},           {"+5m", 5min},
      {"1.5h", 90min},    {"1h2m3.5s", 3723500ms}, {"300ms", 300ms}, {"7us", 7us},
      {"7\u00b5s", 7us},  {".5s", 500ms},   {"1.s", 1s},          {"-2m30s", -150s},
      {"1ns", 1ns},       {"0.0000000001s", 0ns},
      {"", std::nullopt}, {"5", std::nullopt}, {"s", std::nullopt}, {".s", std::nullopt},
      {"5 s", std::nullopt}, {"5d", std::nullopt}, {"--5s", std::nullopt},
      {"9223372037s", std::nullopt}, {"2562048h", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(shared::parseDuration(text), expected) << text;

  // The smallest value has no positive counterpart in 64 bits, so its row fails a formatter that
  // merely negates. A zero in a lower unit is still written, as in 1m0s.
  const std::pair<shared::Duration, std::string_view> written[] = {
      {0s, "0s"},       {-5s, "-5s"},     {1500us, "1.5ms"},  {1us, "1\u00b5s"},
      {999ns, "999ns"}, {3723500ms, "1h2m3.5s"}, {60s, "1m0s"}, {shared::Duration::min(), "-2562047h47m16.854775808s"}};
  for (const auto& [value, text] : written) EXPECT_EQ(shared::formatDuration(value), text);
}

// A value in the file wins over the environment. A bad one does not fall back to the variable: "
// soon " beside a variable of 30s gives the default of 600s. Each bad value here leaves the
// default and logs exactly one warning. A maxQueued of 0 is valid, while a maxActive of 0 is not.
TEST(GatewayTaskSettings, WeighTheFileAgainstTheEnvironment) {
  const struct {
    tasks::ConfiguredValues file;
    shared::Env::Map env;
    tasks::AdmissionLimits expected;
    const char* warning;
  } cases[] = {
      {{}, {}, {5, 20, 600s}, nullptr},
      {{.maxActive = 3, .maxQueued = 7, .queueTimeout = "45s"},
       {{"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_ACTIVE", "9"},
        {"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_QUEUED", "9"},
        {"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_QUEUE_TIMEOUT", "9s"}},
       {3, 7, 45s},
       nullptr},
      {{},
       {{"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_ACTIVE", " +4 "},
        {"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_QUEUED", "0"},
        {"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_QUEUE_TIMEOUT", "30s"}},
       {4, 0, 30s},
       nullptr},
      {{.maxActive = 0}, {}, {5, 20, 600s},
       R"(event=invalid_admission_config key="max_active" value=0)"},
      {{.maxQueued = -1}, {}, {5, 20, 600s},
       R"(event=invalid_admission_config key="max_queued" value=-1)"},
      {{.queueTimeout = " soon "}, {{"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_QUEUE_TIMEOUT", "30s"}},
       {5, 20, 600s}, R"(event=invalid_duration_config key="queue_timeout" value="soon")"},
      {{.queueTimeout = "0s"}, {}, {5, 20, 600s},
       R"(event=invalid_admission_config key="queue_timeout" value="0s")"},
      {{}, {{"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_QUEUE_TIMEOUT", "-1.5s"}}, {5, 20, 600s},
       R"(event=invalid_admission_config key="queue_timeout" value="-1.5s")"},
      {{}, {{"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_ACTIVE", "four"}}, {5, 20, 600s},
       R"(event=invalid_int_env key="QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_ACTIVE" value="four")"},
      {{}, {{"QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_QUEUE_TIMEOUT", "30"}}, {5, 20, 600s},
       R"(event=invalid_duration_env key="QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_QUEUE_TIMEOUT" value="30")"},
  };
  for (const auto& c : cases) {
    // Made before the settings are read, to catch their warnings, and anew for each case, so that
    // lines of one cannot count in the next.
    const LogCapture log;
    const tasks::Settings settings = tasks::gatewayTaskSettings(c.file, shared::Env(c.env));
    EXPECT_EQ(settings.admission.maxActive, c.expected.maxActive);
    EXPECT_EQ(settings.admission.maxQueued, c.expected.maxQueued);
    EXPECT_EQ(settings.admission.queueTimeout, c.expected.queueTimeout);
    const auto warnings = log.matching("level=warn component=openclaw_gateway");
    if (c.warning == nullptr) {
      EXPECT_THAT(warnings, testing::IsEmpty());
    } else {
      EXPECT_THAT(warnings, testing::ElementsAre(testing::HasSubstr(c.warning)));
    }
  }
}

// Here the variable wins over the file, 2s over 2m, the reverse of the admission settings. A bad
// variable gives the default of 10 minutes and not the file's 2m.
TEST(GatewayTaskSettings, LetTheEnvironmentSetTheAllowedSilence) {
  constexpr char kEnv[] = "QUILLMESH_BRIDGE_OPENCLAW_GATEWAY_MAX_SILENT_DURATION";
  const struct {
    std::string_view file;
    std::string env;
    shared::Duration expected;
  } cases[] = {
      {"", "", 10min},    {"2m", "", 2min},      {"2m", "2s", 2s},
      {"2m", "later", 10min}, {"0s", "", 10min}, {"", "-1s", 10min},
  };
  for (const auto& c : cases) {
    shared::Env::Map env;
    if (!c.env.empty()) env[kEnv] = c.env;
    EXPECT_EQ(tasks::gatewayTaskSettings({.maxAllowedSilentDuration = c.file}, shared::Env(env))
                  .maxAllowedSilentDuration,
              c.expected)
        << c.file << " " << c.env;
  }
  EXPECT_EQ(tasks::gatewayTaskSettings({}, shared::Env()).writableWorkspaceRoot,
            "/home/ubuntu/.openclaw/workspace/task_artifacts");
}

// Runs acquires as coroutines on the runtime's threads, while the test's thread waits for what
// they leave in reports and outcomes. A test must see each acquire end before its gate goes out of
// scope, since the coroutine holds only a reference to the gate.
class AdmissionGate : public testing::Test {
 protected:
  using Outcome = std::expected<AdmissionRelease, shared::RPCError>;

  // Stops the coroutines before any member is destroyed; reports, mu and outcomes are declared
  // after runtime and would otherwise go before it.
  ~AdmissionGate() override { runtime.stop(); }

  // Starts an acquire in the background; its outcome comes into `outcomes` under `name`.
  void acquire(openClawGatewayAdmissionGate& gate, std::string name) {
    runtime.spawn("acquire", waitForSlot(gate, std::move(name)));
  }

  awaitable<void> waitForSlot(openClawGatewayAdmissionGate& gate, std::string name) {
    const openClawGatewayAdmissionGate::QueuedCallback queued = [this, name](std::int64_t position,
                                                                             std::int64_t waiting) {
      reports.add(fmt::format("{} queued {}/{}", name, position, waiting));
    };
    const openClawGatewayAdmissionGate::AdmittedCallback admitted = [this, name](std::int64_t active) {
      reports.add(fmt::format("{} admitted {}", name, active));
    };
    Outcome outcome = co_await gate.acquire(queued, admitted);
    // Locked only after the wait: a mutex held across co_await would block take() and might be
    // unlocked on another thread.
    const std::lock_guard lock(mu);
    outcomes.emplace(name, std::move(outcome));
  }

  Outcome take(const std::string& name) {
    // The lock is taken anew for each poll, so that the coroutine can store its outcome in
    // between. After a timeout, at() below throws and ends the test.
    EXPECT_TRUE(waitFor([&] {
      const std::lock_guard lock(mu);
      return outcomes.contains(name);
    })) << name;
    const std::lock_guard lock(mu);
    Outcome outcome = std::move(outcomes.at(name));
    // emplace does not overwrite, so a name can be used again only after this.
    outcomes.erase(name);
    return outcome;
  }

  shared::Runtime runtime{2};
  Recorder<std::string> reports;
  std::mutex mu;
  std::map<std::string, Outcome> outcomes;  // guarded by mu
};

TEST_F(AdmissionGate, AdmitsQueuesAndRefuses) {
  // An hour for both the timeout and the report interval keeps either from firing during the test.
  openClawGatewayAdmissionGate gate({.maxActive = 1, .maxQueued = 2, .queueTimeout = 1h}, 1h);
  acquire(gate, "a");
  AdmissionRelease first = take("a").value();
  // The gate reports a place after it lets go of its lock: wait on the report, not the count, so
  // that the next waiter's report cannot come first.
  acquire(gate, "b");
  reports.await(2);
  acquire(gate, "c");
  reports.await(3);
  ASSERT_EQ(gate.queuedCount(), 2);
  acquire(gate, "d");
  const shared::RPCError full = take("d").error();
  EXPECT_EQ(full.Code, -32002);
  EXPECT_EQ(full.Message, "OPENCLAW_GATEWAY_BUSY: OpenClaw gateway is busy (queue_full)");
  EXPECT_EQ(full.Data, json(R"({"code":"OPENCLAW_GATEWAY_BUSY","reason":"queue_full"})"));

  // A slot that is given back goes to the first in the queue, and only once.
  first.release();
  // If this second call gave back another slot, c would leave the queue too, and the check for one
  // waiter below would fail.
  first.release();
  AdmissionRelease second = take("b").value();
  EXPECT_EQ(gate.active(), 1);
  EXPECT_EQ(gate.queuedCount(), 1);
  { const AdmissionRelease dropped = std::move(second); }
  // Destroying a release gives its slot back just as release() does, and that lets c in.
  AdmissionRelease third = take("c").value();
  third.release();
  EXPECT_EQ(gate.active(), 0);
  EXPECT_THAT(reports.all(), testing::ElementsAre("a admitted 1", "b queued 1/1", "c queued 2/2",
                                                  "b admitted 1", "c admitted 1"));
}

TEST_F(AdmissionGate, ReportsTheQueueAndGivesUpAtItsTimeout) {
  openClawGatewayAdmissionGate gate({.maxActive = 1, .maxQueued = 0, .queueTimeout = 1h}, 1h);
  acquire(gate, "a");
  const AdmissionRelease held = take("a").value();
  acquire(gate, "refused");
  EXPECT_EQ(take("refused").error().Data["reason"], "queue_full");

  // A report every 40 ms within 250 ms allows one on joining and up to six ticks, the last at 240
  // ms. The test asks for three in all, which leaves room for a slow machine.
  openClawGatewayAdmissionGate slow({.maxActive = 1, .maxQueued = 5, .queueTimeout = 250ms}, 40ms);
  acquire(slow, "a");
  const AdmissionRelease busy = take("a").value();
  acquire(slow, "late");
  EXPECT_EQ(take("late").error().Message,
            "OPENCLAW_GATEWAY_BUSY: OpenClaw gateway is busy (queue_timeout)");
  EXPECT_EQ(slow.queuedCount(), 0);
  const auto ticks = reports.all();
  EXPECT_GE(std::ranges::count(ticks, "late queued 1/1"), 3);  // on joining, then each tick
  EXPECT_EQ(slow.active(), 1);
}

// A waiter that gives up at the moment it is handed a slot passes it on: no slot is ever lost.
TEST_F(AdmissionGate, NeverLosesASlotToAWaiterThatLeaves) {
  openClawGatewayAdmissionGate gate({.maxActive = 1, .maxQueued = 100, .queueTimeout = 1h}, 1h);
  for (int round = 0; round < 50; ++round) {
    AdmissionRelease held = runtime.blockOn(gate.acquire({}, {})).value();
    // The gate is a parameter and not a capture: the closure is gone after this statement, while
    // the coroutine's frame keeps its parameters.
    const shared::TaskHandle leaving = runtime.spawn("leaving", [](auto& g) -> awaitable<void> {
      // g++ 12: named, not a temporary in the co_await (shared/async.h).
      const openClawGatewayAdmissionGate::QueuedCallback queued;
      const openClawGatewayAdmissionGate::AdmittedCallback admitted;
      // The result is discarded, so a slot won here is given back at once.
      co_await g.acquire(queued, admitted);
    }(gate));
    ASSERT_TRUE(waitFor([&] { return gate.queuedCount() == 1; }));
    // Releasing on another thread while this one cancels lets either come first, and the rounds
    // repeat the race.
    std::thread releasing([&] { held.release(); });
    leaving.cancel();
    releasing.join();
    ASSERT_TRUE(waitFor([&] { return gate.queuedCount() == 0; }));
    // A lost slot would leave active at 1 until this wait fails; the message then tells the round.
    ASSERT_TRUE(waitFor([&] { return gate.active() == 0; })) << round;
  }
}

}  // namespace
}  // namespace quillmesh::test
