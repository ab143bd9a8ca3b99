#include "front/config.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "shared/args.h"
#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::front {
namespace {

constexpr std::string_view kDefaultConfigPath = "/app/config.yaml";

// A YAML node read loosely: whatever is absent or of another type is empty.
class Section {
 public:
  explicit Section(const YAML::Node& node) : node_(node) {}

  Section operator[](const char* key) const {
    return Section(node_.IsMap() && node_[key] ? node_[key] : YAML::Node());
  }

  std::string text() const { return node_.IsScalar() ? node_.Scalar() : ""; }

  std::optional<std::int64_t> integer() const {
    std::int64_t value = 0;
    if (!YAML::convert<std::int64_t>::decode(node_, value)) return std::nullopt;
    return value;
  }

  template <typename Read>
  auto list(Read read) const {
    std::vector<std::invoke_result_t<Read, Section>> items;
    if (!node_.IsSequence()) return items;
    for (const YAML::Node& item : node_) items.push_back(std::invoke(read, Section(item)));
    return items;
  }

 private:
  const YAML::Node node_;
};

DistributedNodeConfig readNode(const Section& node) {
  return {.ID = node["id"].text(),
          .Role = node["role"].text(),
          .Zone = node["zone"].text(),
          .PublicBaseURL = node["public_base_url"].text(),
          .BridgeEndpoint = node["bridge_endpoint"].text(),
          .Capabilities = node["capabilities"].list(&Section::text)};
}

DistributedForwardRuleConfig readRule(const Section& rule) {
  const Section target = rule["target"];
  const Section selector = target["selector"];
  return {.Methods = rule["methods"].list(&Section::text),
          .Target = {.NodeID = target["node_id"].text(),
                     .Selector = {.Role = selector["role"].text(),
                                  .Zone = selector["zone"].text(),
                                  .Capability = selector["capability"].text()},
                     .Strategy = target["strategy"].text()}};
}

DistributedRouteConfig readRoute(const Section& route) {
  return {.TargetNodeID = route["target_node_id"].text(),
          .NextHopNodeID = route["next_hop_node_id"].text()};
}

DistributedConfig readDistributed(const Section& distributed) {
  const Section forwarding = distributed["forwarding"];
  return {.TaskForwardToken = distributed["task_forward_token"].text(),
          .Topology = distributed["topology"].text(),
          .LocalNodeID = distributed["local_node_id"].text(),
          .TaskForwardPeerID = distributed["task_forward_peer_id"].text(),
          .Nodes = distributed["nodes"].list(readNode),
          .Forwarding = {.HopLimit = forwarding["hop_limit"].integer().value_or(0),
                         .DefaultAction = forwarding["default_action"].text(),
                         .Rules = forwarding["rules"].list(readRule),
                         .Routes = forwarding["routes"].list(readRoute)}};
}

BridgeConfig readConfig(const Section& root) {
  const Section upstream = root["upstream"];
  const Section gateway = root["openclaw_gateway"];
  return {.Upstream = {.GatewayURL = upstream["gateway_url"].text(),
                       .CodexURL = upstream["codex_url"].text(),
                       .OpenCodeURL = upstream["opencode_url"].text(),
                       .GeminiURL = upstream["gemini_url"].text(),
                       .HermesURL = upstream["hermes_url"].text()},
          .Distributed = readDistributed(root["distributed"]),
          .OpenClawGateway = {
              .MaxActive = gateway["max_active"].integer(),
              .MaxQueued = gateway["max_queued"].integer(),
              .QueueTimeout = gateway["queue_timeout"].text(),
              .MaxAllowedSilentDuration = gateway["max_allowed_silent_duration"].text()}};
}

}  // namespace

BridgeConfig parseBridgeConfig(const std::string& yaml) {
  try {
    return readConfig(Section(YAML::Load(yaml)));
  } catch (const YAML::Exception&) {
    return {};
  }
}

BridgeConfig loadBridgeConfig(const shared::Env& env) {
  std::ostringstream content;
  content << std::ifstream(env.EnvOrDefault("BRIDGE_CONFIG_PATH", kDefaultConfigPath)).rdbuf();
  return parseBridgeConfig(content.str());
}

std::string resolveURL(const shared::Env& env, std::string_view yamlVal,
                       std::initializer_list<std::string_view> envKeys) {
  std::string url = shared::trim(yamlVal);
  for (const std::string_view key : envKeys) {
    if (url.empty()) url = env.EnvOrDefault(key);
  }
  return url;
}

std::string bridgeSharedAuthToken(const shared::Env& env) {
  return env.EnvOrDefault("BRIDGE_AUTH_TOKEN");
}

std::string bridgeUpstreamAuthorizationHeader(const shared::Env& env) {
  return shared::normalizeAuthorizationHeader(bridgeSharedAuthToken(env));
}

std::string resolveDistributedTaskForwardToken(const shared::Env& env, const BridgeConfig& config) {
  for (const std::string& token : {env.EnvOrDefault("QUILLMESH_BRIDGE_TASK_FORWARD_TOKEN"),
                                   env.EnvOrDefault("BRIDGE_TASK_FORWARD_TOKEN"),
                                   shared::trim(config.Distributed.TaskForwardToken)}) {
    if (!token.empty()) return token;
  }
  return bridgeSharedAuthToken(env);
}

std::size_t positiveSetting(const shared::Env& env, std::string_view key, std::size_t fallback) {
  const std::string text = env.EnvOrDefault(key);
  if (const auto value = shared::parseInteger(text); value > 0) return *value;
  if (!text.empty()) {
    shared::logf("level=warn component=bridge event=invalid_setting key={} value={} default={}",
                 key, shared::quote(text), fallback);
  }
  return fallback;
}

}  // namespace quillmesh::front
