#include "front/forwarding/topology.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::front::forwarding {
namespace {

using shared::equalsIgnoreCase;
using shared::trim;
using shared::trimView;

std::vector<DistributedNodeConfig> defaultDistributedNodes(const shared::Env& env) {
  return {{.ID = "quillmesh-bridge",
           .Role = "primary",
           .PublicBaseURL = "https://bridge.quillmesh.example",
           .BridgeEndpoint =
               env.EnvOrDefault("QUILLMESH_BRIDGE_PRIMARY_ENDPOINT", "http://10.0.0.1:8787")},
          {.ID = "cn-quillmesh-bridge",
           .Role = "edge",
           .PublicBaseURL = "https://cn-bridge.quillmesh.example",
           .BridgeEndpoint =
               env.EnvOrDefault("QUILLMESH_BRIDGE_EDGE_ENDPOINT", "http://10.0.0.2:8787")}};
}

std::map<std::string, DistributedNodeConfig> distributedNodeCatalog(
    const std::vector<DistributedNodeConfig>& configured, const shared::Env& env) {
  std::vector<DistributedNodeConfig> all = defaultDistributedNodes(env);
  all.insert(all.end(), configured.begin(), configured.end());
  std::map<std::string, DistributedNodeConfig> catalog;
  for (DistributedNodeConfig& node : all) {
    node.ID = trim(node.ID);
    if (!node.ID.empty()) catalog[node.ID] = node;
  }
  return catalog;
}

std::vector<DistributedForwardRuleConfig> distributedForwardRules(const DistributedConfig& config) {
  const std::string peer = trim(config.TaskForwardPeerID);
  if (!config.Forwarding.Rules.empty() || peer.empty()) return config.Forwarding.Rules;
  return {{.Methods = {"session.start", "session.message"}, .Target = {.NodeID = peer}}};
}

std::map<std::string, std::string> distributedRouteMap(
    const std::vector<DistributedRouteConfig>& configured) {
  std::map<std::string, std::string> routes;
  for (const DistributedRouteConfig& route : configured) {
    const std::string target = trim(route.TargetNodeID);
    const std::string nextHop = trim(route.NextHopNodeID);
    if (!target.empty() && !nextHop.empty() && target != nextHop) routes[target] = nextHop;
  }
  return routes;
}

bool distributedRuleMatchesMethod(const DistributedForwardRuleConfig& rule,
                                  std::string_view method) {
  return std::ranges::any_of(rule.Methods, [&](std::string_view listed) {
    return trimView(listed) == "*" || trimView(listed) == method;
  });
}

bool distributedNodeHasCapability(const DistributedNodeConfig& node, std::string_view capability) {
  return std::ranges::any_of(node.Capabilities, [&](std::string_view offered) {
    return equalsIgnoreCase(trimView(offered), capability);
  });
}

bool distributedNodeMatchesSelector(const DistributedNodeConfig& node,
                                    const DistributedForwardSelectorConfig& selector) {
  const auto fits = [](std::string_view wanted, std::string_view actual) {
    return trimView(wanted).empty() || equalsIgnoreCase(trimView(wanted), trimView(actual));
  };
  const std::string_view capability = trimView(selector.Capability);
  return fits(selector.Role, node.Role) && fits(selector.Zone, node.Zone) &&
         (capability.empty() || distributedNodeHasCapability(node, capability));
}

std::string distributedSelectorKey(const DistributedForwardSelectorConfig& selector) {
  return fmt::format("{}|{}|{}", trimView(selector.Role), trimView(selector.Zone),
                     trimView(selector.Capability));
}

// Without the parts of a URL that may hold a credential.
std::string loggableEndpoint(std::string_view endpoint) {
  const auto parsed = boost::urls::parse_uri(trimView(endpoint));
  if (!parsed) return trimView(endpoint).empty() ? "" : "(not a URL)";
  return boost::urls::url(*parsed).remove_userinfo().remove_query().buffer();
}

}  // namespace

Topology::Topology(const DistributedConfig& config, const shared::Env& env)
    : localNodeID_(trim(config.LocalNodeID)),
      nodes_(distributedNodeCatalog(config.Nodes, env)),
      rules_(distributedForwardRules(config)),
      routes_(distributedRouteMap(config.Forwarding.Routes)) {}

bool Topology::isLocal(std::string_view nodeID) const {
  return equalsIgnoreCase(nodeID, localNodeID_);
}

const DistributedNodeConfig* Topology::node(const std::string& id) const {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

std::string Topology::nextHopForTarget(const std::string& targetNodeID) const {
  const auto found = routes_.find(targetNodeID);
  return found == routes_.end() ? targetNodeID : found->second;
}

std::string Topology::targetForRequest(std::string_view method) {
  for (const DistributedForwardRuleConfig& rule : rules_) {
    if (!distributedRuleMatchesMethod(rule, method)) continue;
    const std::string named = trim(rule.Target.NodeID);
    return named.empty() ? selectNode(rule.Target) : named;
  }
  return "";
}

std::vector<std::string> Topology::candidates(const DistributedForwardTargetConfig& target) const {
  if (const std::string named = trim(target.NodeID); !named.empty()) return {named};
  std::vector<std::string> ids;
  for (const auto& [id, node] : nodes_) {
    if (id != localNodeID_ && distributedNodeMatchesSelector(node, target.Selector))
      ids.push_back(id);
  }
  return ids;
}

std::string Topology::selectNode(const DistributedForwardTargetConfig& target) {
  const std::vector<std::string> ids = candidates(target);
  if (ids.empty()) return "";
  if (!equalsIgnoreCase(trimView(target.Strategy), "round_robin")) return ids.front();
  const std::lock_guard lock(mu_);
  return ids[roundRobin_[distributedSelectorKey(target.Selector)]++ % ids.size()];
}

void Topology::logRules() const {
  for (std::size_t rule = 0; rule < rules_.size(); ++rule) {
    std::vector<std::string> targets = candidates(rules_[rule].Target);
    if (targets.empty()) targets.push_back(localNodeID_);
    for (const std::string& target : targets) {
      const std::string nextHop = nextHopForTarget(target);
      const DistributedNodeConfig* peer = isLocal(nextHop) ? nullptr : node(nextHop);
      shared::logf(
          "level=info component=forwarding event=rule rule={} target={} nextHop={} endpoint={}",
          rule + 1, shared::quote(target), shared::quote(nextHop),
          shared::quote(peer ? loggableEndpoint(peer->BridgeEndpoint) : ""));
    }
  }
}

}  // namespace quillmesh::front::forwarding
