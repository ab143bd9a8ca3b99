// Who may use the bridge's HTTP routes: the web origins that browsers may call from, and the bearer
// tokens of clients.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "front/cors.h"
#include "service/token_auth.h"
#include "shared/env.h"
#include "shared/net/http_server.h"

namespace quillmesh::front {

// The CORS headers, the origin check and the bearer check of every route, as ACP_ALLOWED_ORIGINS,
// BRIDGE_WEB_ORIGIN, BRIDGE_AUTH_TOKEN and BRIDGE_REVIEW_AUTH_TOKEN set them. Immutable, so
// thread-safe.
class Admission {
 public:
  explicit Admission(const shared::Env& env);

  // Whether clients must present a token: without one every request is authorised.
  bool requiresToken() const { return authService_.enabled(); }

  // Whether the request carries an accepted token, or needs none. A token is checked once a
  // request: the first check's answer is kept on the request for the next.
  bool authorized(const shared::net::HttpRequest& request) const;
  bool checkAuthorization(shared::net::HttpRequest& request) const;

  // Whether a page of `origin` may call; a blank origin (no browser's) may.
  bool originAllowed(std::string_view origin) const {
    return OriginAllowed(origin, allowedOrigins_);
  }

  // The request's "Origin" as the checks below read it: trimmed, blank when there is none.
  static std::string_view originOf(const shared::net::HttpRequest& request);

  // Each of these answers the request itself, and returns false, when it stops it. The first adds
  // the CORS headers and answers a preflight (OPTIONS) with 204; the others refuse with 403 and
  // 401. Those given an origin take it from originOf(), read once for both.
  bool passPreflight(shared::net::HttpExchange& exchange) const {
    return passPreflight(exchange, originOf(exchange.request()));
  }
  bool passPreflight(shared::net::HttpExchange& exchange, std::string_view origin) const;
  bool passOriginCheck(shared::net::HttpExchange& exchange) const {
    return passOriginCheck(exchange, originOf(exchange.request()));
  }
  bool passOriginCheck(shared::net::HttpExchange& exchange, std::string_view origin) const;
  bool passBearerCheck(shared::net::HttpExchange& exchange) const;

 private:
  const std::vector<std::string> allowedOrigins_;
  const service::StaticTokenAuthService authService_;
};

}  // namespace quillmesh::front
