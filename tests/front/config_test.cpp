#include "front/config.h"

#include <gmock/gmock.h>

#include "support/support.h"

namespace quillmesh::test {
namespace {

using namespace front;
using shared::Env;
using testing::ElementsAre;

TEST(Config, KeepsWhatItCanRead) {
  const BridgeConfig config = parseBridgeConfig(R"(
    unknown: [1, 2]
    upstream: {codex_url: [not, text], hermes_url: " ws://h ", gemini_url: null}
    openclaw_gateway: {max_active: 0, max_queued: null, queue_timeout: 90s}
    distributed:
      local_node_id: 7
      nodes: [scalar, {id: a, capabilities: [x, y]}]
      forwarding: {hop_limit: many, rules: none}
  )");
  EXPECT_EQ(config.Upstream.CodexURL, "");
  EXPECT_EQ(config.Upstream.GeminiURL, "");
  EXPECT_EQ(config.Upstream.HermesURL, " ws://h ");
  EXPECT_EQ(config.OpenClawGateway.MaxActive, 0);
  EXPECT_EQ(config.OpenClawGateway.MaxQueued, std::nullopt);
  EXPECT_EQ(config.OpenClawGateway.QueueTimeout, "90s");
  EXPECT_EQ(config.Distributed.LocalNodeID, "7");
  EXPECT_THAT(config.Distributed.Nodes.back().Capabilities, ElementsAre("x", "y"));
  EXPECT_EQ(config.Distributed.Forwarding.HopLimit, 0);
}

TEST(Config, UnreadableFilesAreEmptyAndUnreported) {
  const LogCapture log;
  const TempDir dir;
  for (const std::string path :
       {dir.path(), dir.path() / "missing", dir.write("broken", "upstream: {codex_url: [}"),
        dir.write("scalar", "just text"), dir.write("deep", std::string(100'000, '['))}) {
    EXPECT_EQ(loadBridgeConfig(Env({{"BRIDGE_CONFIG_PATH", path}})).Upstream.CodexURL, "") << path;
  }
  EXPECT_THAT(log.matching(""), ElementsAre());
}

TEST(Config, WeighsTheFileAgainstTheEnvironment) {
  const Env urls({{"A", " "}, {"B", " from-env "}});
  EXPECT_EQ(resolveURL(urls, " from-file ", {"B"}), "from-file");
  EXPECT_EQ(resolveURL(urls, "  ", {"A", "B"}), "from-env");

  Env::Map env = {{"QUILLMESH_BRIDGE_TASK_FORWARD_TOKEN", "1"},
                  {"BRIDGE_TASK_FORWARD_TOKEN", "2"},
                  {"BRIDGE_AUTH_TOKEN", "4"}};
  BridgeConfig config{.Distributed = {.TaskForwardToken = " 3 "}};
  int expected = 1;
  for (std::string* source :
       {&env["QUILLMESH_BRIDGE_TASK_FORWARD_TOKEN"], &env["BRIDGE_TASK_FORWARD_TOKEN"],
        &config.Distributed.TaskForwardToken, &env["BRIDGE_AUTH_TOKEN"]}) {
    EXPECT_EQ(resolveDistributedTaskForwardToken(Env(env), config), std::to_string(expected++));
    *source = " ";
  }
  EXPECT_EQ(resolveDistributedTaskForwardToken(Env(env), config), "");
}

}  // namespace
}  // namespace quillmesh::test
