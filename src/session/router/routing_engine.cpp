#include "session/router/routing_engine.h"

namespace quillmesh::session::router {

using shared::Json;

namespace {

template <typename Decision>
void setResolvedKeysOf(Json& result, const Decision& routing) {
  if (result.is_null()) result = Json::object();
  // The keys sort together and share a long prefix: find their place once and set them in order,
  // each from where the one before it is.
  Json::object_t& members = result.get_ref<Json::object_t&>();
  auto at = members.lower_bound("resolvedExecutionTarget");
  // Most results hold none of them: then all five go in at once, by one shift of those after.
  if (at == members.end() || at->first > "resolvedSkills") {
    Json::object_t::value_type run[] = {
        {"resolvedExecutionTarget", routing.TargetID},
        {"resolvedGatewayProviderId", routing.GatewayProviderID},
        {"resolvedModel", routing.Model},
        {"resolvedProviderId", routing.ProviderID},
        {"resolvedSkills", routing.Skills.empty() ? Json() : Json(routing.Skills)}};
    members.insertRun(at, std::begin(run), std::end(run));
    return;
  }
  const auto set = [&](std::string_view key, Json value) {
    while (at != members.end() && at->first < key) ++at;
    if (at != members.end() && at->first == key) {
      at->second = std::move(value);
    } else {
      at = members.emplace_hint(at, key, std::move(value));
    }
    ++at;
  };
  set("resolvedExecutionTarget", routing.TargetID);
  set("resolvedGatewayProviderId", routing.GatewayProviderID);
  set("resolvedModel", routing.Model);
  set("resolvedProviderId", routing.ProviderID);
  set("resolvedSkills", routing.Skills.empty() ? Json() : Json(routing.Skills));
}

}  // namespace

void setResolvedKeys(Json& result, const RoutingResult& routing) {
  setResolvedKeysOf(result, routing);
}

void setResolvedKeys(Json& result, const PlacedRouting& routing) {
  setResolvedKeysOf(result, routing);
}

Json describeRouting(const RoutingResult& routing) {
  Json result = Json::object();
  setResolvedKeys(result, routing);
  result["status"] = routing.Status;
  result["unavailable"] = routing.unavailable();
  result["unavailableCode"] = routing.UnavailableCode;
  result["unavailableMessage"] = routing.UnavailableMsg;
  result["skillResolutionSource"] = routing.SkillResolutionSource;
  result["needsSkillInstall"] = routing.NeedsSkillInstall;
  result["skillInstallRequestId"] = routing.SkillInstallRequestID;
  return result;
}

}  // namespace quillmesh::session::router
