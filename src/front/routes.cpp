#include "front/cors.h"
#include "front/server.h"
#include "front/version.h"
#include "shared/net/json_response.h"
#include "shared/text.h"

namespace quillmesh::front {
namespace {

using shared::Json;
using shared::net::HttpExchange;
namespace rpc_code = shared::rpc_code;

void writeText(HttpExchange& exchange, int status, std::string text) {
  exchange.responseHeaders().set("Content-Type", "text/plain; charset=utf-8");
  exchange.respond(status, std::move(text));
}

}  // namespace

shared::net::HttpHandler Server::Handler() {
  return [this](HttpExchange& exchange) { return route(exchange); };
}

awaitable<void> Server::route(HttpExchange& exchange) {
  const std::string_view path = exchange.request().path;
  if (path == "/acp/rpc") return HandleRPC(exchange);
  if (path == "/acp") return HandleWebSocket(exchange);
  if (path == "/gateway/openclaw") return HandleOpenClawGatewayRPC(exchange);
  if (path == tasks::kArtifactDownloadPath) return HandleOpenClawArtifactDownload(exchange);
  return serveFixedRoute(exchange);
}

awaitable<void> Server::serveFixedRoute(HttpExchange& exchange) {
  const std::string_view path = exchange.request().path;
  if (path == "/") {
    writeText(exchange, 200, "quillmesh-bridge is running");
  } else if (path == "/api/ping") {
    handlePing(exchange);
  } else if (path.starts_with("/acp-server/")) {
    HandleDisabledProviderDirectPath(exchange);
  } else {
    writeText(exchange, 404, "404 page not found\n");
  }
  co_return;
}

void Server::handlePing(HttpExchange& exchange) {
  if (!passBearerCheck(exchange)) return;
  const RuntimeVersionInfo info = CurrentRuntimeVersionInfo();
  exchange.responseHeaders().set("Content-Type", "application/json");
  exchange.respond(200, shared::writeJson({{"status", "ok"},
                                           {"commit", info.Commit},
                                           {"version", info.Version},
                                           {"buildDate", info.BuildDate}}));
}

void Server::HandleDisabledProviderDirectPath(HttpExchange& exchange) {
  if (!passPreflight(exchange) || !passBearerCheck(exchange)) return;
  const Json error = {
      {"code", rpc_code::kDirectPathDisabled},
      {"message", "PROVIDER_DIRECT_PATH_DISABLED: use /acp/rpc provider catalog and routing"}};
  shared::net::writeJsonResponse(
      exchange, 410,
      shared::writeJson({{"jsonrpc", "2.0"}, {"error", error}, {"type", "res"}, {"ok", false}}));
}

awaitable<void> Server::HandleOpenClawArtifactDownload(HttpExchange& exchange) {
  if (!passPreflight(exchange)) co_return;
  if (exchange.request().method != "GET") {
    shared::net::WriteJSONError(exchange, nullptr, 405, rpc_code::kInvalidRequest,
                                "method not allowed");
    co_return;
  }
  if (!OriginAllowed(exchange.request().headers.get("Origin"), allowedOrigins_)) {
    shared::net::WriteJSONError(exchange, nullptr, 403, rpc_code::kRefused, "origin not allowed");
    co_return;
  }
  if (!passBearerCheck(exchange)) co_return;
  co_await downloads_.serve(exchange);
}

bool Server::authorized(const shared::net::HttpRequest& request) const {
  return authService_.ValidateAuthorizationHeader(request.headers.get("Authorization"));
}

bool Server::passPreflight(HttpExchange& exchange) const {
  ApplyCORS(exchange, allowedOrigins_);
  if (exchange.request().method != "OPTIONS") return true;
  exchange.respond(204);
  return false;
}

bool Server::passOriginCheck(HttpExchange& exchange) const {
  const std::string_view origin = shared::trimView(exchange.request().headers.get("Origin"));
  if (OriginAllowed(origin, allowedOrigins_)) return true;
  shared::net::WriteJSONError(exchange, nullptr, 403, rpc_code::kRefused,
                              fmt::format("origin not allowed: {}", origin));
  return false;
}

bool Server::passBearerCheck(HttpExchange& exchange) const {
  if (authorized(exchange.request())) return true;
  shared::net::WriteJSONError(exchange, nullptr, 401, rpc_code::kUnavailable,
                              "missing bearer authorization");
  return false;
}

}  // namespace quillmesh::front
