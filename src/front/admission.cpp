#include "front/admission.h"

#include "front/config.h"
#include "shared/net/json_response.h"
#include "shared/text.h"

namespace quillmesh::front {

using shared::net::HttpExchange;
namespace rpc_code = shared::rpc_code;

Admission::Admission(const shared::Env& env)
    : allowedOrigins_(loadAllowedOrigins(env)),
      authService_(bridgeSharedAuthToken(env), {env.EnvOrDefault("BRIDGE_REVIEW_AUTH_TOKEN")}) {}

// Without tokens every header passes: it is not looked up at all.
bool Admission::authorized(const shared::net::HttpRequest& request) const {
  if (!requiresToken()) return true;
  if (request.authorized) return *request.authorized;
  return authService_.ValidateAuthorizationHeader(request.headers.get("Authorization"));
}

bool Admission::checkAuthorization(shared::net::HttpRequest& request) const {
  if (!requiresToken()) return true;
  if (!request.authorized) request.authorized = authorized(request);
  return *request.authorized;
}

std::string_view Admission::originOf(const shared::net::HttpRequest& request) {
  return shared::trimView(request.headers.get("Origin"));
}

bool Admission::passPreflight(HttpExchange& exchange, std::string_view origin) const {
  ApplyCORS(exchange, origin, allowedOrigins_);
  if (exchange.request().method != "OPTIONS") return true;
  exchange.respond(204);
  return false;
}

bool Admission::passOriginCheck(HttpExchange& exchange, std::string_view origin) const {
  if (originAllowed(origin)) return true;
  shared::net::WriteJSONError(exchange, nullptr, 403, rpc_code::kRefused,
                              fmt::format("origin not allowed: {}", origin));
  return false;
}

bool Admission::passBearerCheck(HttpExchange& exchange) const {
  if (authorized(exchange.request())) return true;
  shared::net::WriteJSONError(exchange, nullptr, 401, rpc_code::kUnavailable,
                              "missing bearer authorization");
  return false;
}

}  // namespace quillmesh::front
