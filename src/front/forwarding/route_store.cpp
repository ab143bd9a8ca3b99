#include "front/forwarding/route_store.h"

namespace quillmesh::front::forwarding {

std::optional<std::string> distributedSessionRouteStore::get(const std::string& key) const {
  const std::lock_guard lock(mu_);
  const auto found = routes_.find(key);
  if (found == routes_.end() || found->second.ExpiresAt < now_()) return std::nullopt;
  return found->second.TargetNodeID;
}

void distributedSessionRouteStore::set(const std::string& key, std::string targetNodeID) {
  if (key.empty()) return;
  const std::lock_guard lock(mu_);
  routes_[key] = {std::move(targetNodeID), now_() + ttl_};
}

std::size_t distributedSessionRouteStore::sweep() {
  const shared::SteadyTime now = now_();
  const std::lock_guard lock(mu_);
  return std::erase_if(routes_, [&](const auto& entry) { return entry.second.ExpiresAt < now; });
}

}  // namespace quillmesh::front::forwarding
