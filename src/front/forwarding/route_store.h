#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "shared/clock.h"

namespace quillmesh::front::forwarding {

inline constexpr std::chrono::hours defaultSessionRouteTTL{24};

// Session affinity: the node that was chosen for each session. Thread-safe.
class distributedSessionRouteStore {
 public:
  explicit distributedSessionRouteStore(shared::Duration ttl = defaultSessionRouteTTL,
                                        shared::SteadyClock now = shared::steadyNow)
      : ttl_(ttl), now_(std::move(now)) {}

  // The target of a live route. Using a route does not extend it.
  std::optional<std::string> get(const std::string& key) const;

  // Stores a route that lapses after the time to live; nothing for an empty key.
  void set(const std::string& key, std::string targetNodeID);

  // Removes the lapsed routes and returns how many there were.
  std::size_t sweep();

 private:
  struct distributedSessionRoute {
    std::string TargetNodeID;
    shared::SteadyTime ExpiresAt;
  };

  const shared::Duration ttl_;
  const shared::SteadyClock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, distributedSessionRoute> routes_;  // guarded by mu_
};

}  // namespace quillmesh::front::forwarding
