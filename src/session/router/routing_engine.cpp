#include "session/router/routing_engine.h"

namespace quillmesh::session::router {

using shared::Json;

void setResolvedKeys(Json& result, const RoutingResult& routing) {
  result["resolvedExecutionTarget"] = routing.TargetID;
  result["resolvedProviderId"] = routing.ProviderID;
  result["resolvedGatewayProviderId"] = routing.GatewayProviderID;
  result["resolvedModel"] = routing.Model;
  result["resolvedSkills"] = routing.Skills.empty() ? Json() : Json(routing.Skills);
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
