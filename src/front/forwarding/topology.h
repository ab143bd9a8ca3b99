#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "front/config.h"

namespace quillmesh::front::forwarding {

// The nodes of a deployment, the rules that send turns to them and the routes that lead there.
// Thread-safe; only the round-robin counters ever change.
class Topology {
 public:
  // `env` may move the endpoints of the two built-in nodes.
  Topology(const DistributedConfig& config, const shared::Env& env);

  // Whether this node is in the catalog and has a rule; otherwise it forwards nothing.
  bool forwards() const { return nodes_.contains(localNodeID_) && !rules_.empty(); }

  const std::string& localNodeID() const { return localNodeID_; }
  bool isLocal(std::string_view nodeID) const;

  // The node that the first rule matching `method` gives, which the catalog need not know; empty
  // when there is none. Advances the rule's round robin.
  std::string targetForRequest(std::string_view method);

  std::string nextHopForTarget(const std::string& targetNodeID) const;

  // Null for a node that the catalog does not know.
  const DistributedNodeConfig* node(const std::string& id) const;

  // Logs where each rule can lead, so that a built-in endpoint is never used unnoticed.
  void logRules() const;

 private:
  // The ids that a target stands for, in byte order.
  std::vector<std::string> candidates(const DistributedForwardTargetConfig& target) const;
  std::string selectNode(const DistributedForwardTargetConfig& target);

  const std::string localNodeID_;
  const std::map<std::string, DistributedNodeConfig> nodes_;
  const std::vector<DistributedForwardRuleConfig> rules_;
  const std::map<std::string, std::string> routes_;  // target to next hop

  std::mutex mu_;
  std::map<std::string, std::size_t> roundRobin_;  // by selector key; guarded by mu_
};

}  // namespace quillmesh::front::forwarding
