// The YAML configuration file, and how its values are weighed against the environment. Values are
// kept as they stand in the file; their users trim them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/env.h"

namespace quillmesh::front {

struct DistributedNodeConfig {
  std::string ID;
  std::string Role;
  std::string Zone;
  std::string PublicBaseURL;
  std::string BridgeEndpoint;
  std::vector<std::string> Capabilities;
};

struct DistributedForwardSelectorConfig {
  std::string Role;
  std::string Zone;
  std::string Capability;
};

struct DistributedForwardTargetConfig {
  std::string NodeID;
  DistributedForwardSelectorConfig Selector;
  std::string Strategy;
};

struct DistributedForwardRuleConfig {
  std::vector<std::string> Methods;
  DistributedForwardTargetConfig Target;
};

struct DistributedRouteConfig {
  std::string TargetNodeID;
  std::string NextHopNodeID;
};

struct DistributedForwardingConfig {
  std::int64_t HopLimit = 0;
  std::string DefaultAction;
  std::vector<DistributedForwardRuleConfig> Rules;
  std::vector<DistributedRouteConfig> Routes;
};

struct DistributedConfig {
  std::string TaskForwardToken;
  std::string Topology;
  std::string LocalNodeID;
  std::string TaskForwardPeerID;
  std::vector<DistributedNodeConfig> Nodes;
  DistributedForwardingConfig Forwarding;
};

struct OpenClawGatewayConfig {
  // An absent limit is not the same as 0.
  std::optional<std::int64_t> MaxActive;
  std::optional<std::int64_t> MaxQueued;
  std::string QueueTimeout;
  std::string MaxAllowedSilentDuration;
};

struct BridgeConfig {
  struct {
    std::string GatewayURL;
    std::string CodexURL;
    std::string OpenCodeURL;
    std::string GeminiURL;
    std::string HermesURL;
  } Upstream;
  DistributedConfig Distributed;
  OpenClawGatewayConfig OpenClawGateway;
};

// Never fails: text that is not YAML gives an empty configuration, and a value of the wrong type
// leaves only its own key unset.
BridgeConfig parseBridgeConfig(const std::string& yaml);

// Reads the file that BRIDGE_CONFIG_PATH names; one that cannot be read gives an empty
// configuration.
BridgeConfig loadBridgeConfig(const shared::Env& env);

// The file's value, else the first of the variables that is set; trimmed, empty when there is none.
std::string resolveURL(const shared::Env& env, std::string_view yamlVal,
                       std::initializer_list<std::string_view> envKeys);

std::string bridgeSharedAuthToken(const shared::Env& env);

// The Authorization value sent to every single-agent provider; empty for none.
std::string bridgeUpstreamAuthorizationHeader(const shared::Env& env);

// The token presented to peer nodes; empty for none.
std::string resolveDistributedTaskForwardToken(const shared::Env& env, const BridgeConfig& config);

// A setting that is a whole number above zero. Anything else gives `fallback`, with a warning when
// the variable is set.
std::size_t positiveSetting(const shared::Env& env, std::string_view key, std::size_t fallback);

}  // namespace quillmesh::front
