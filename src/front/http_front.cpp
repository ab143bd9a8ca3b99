#include "front/http_front.h"

#include "front/config.h"
#include "front/version.h"
#include "shared/net/json_response.h"

namespace quillmesh::front {
namespace {

using shared::Json;
using shared::net::HttpExchange;
namespace rpc_code = shared::rpc_code;

// The standard reply of HTTP servers to an unknown path, line end included: peer nodes and clients
// read it as such.
constexpr char kNotFoundBody[] = "404 page not found\n";

void writeText(HttpExchange& exchange, int status, std::string text) {
  exchange.responseHeaders().set("Content-Type", "text/plain; charset=utf-8");
  exchange.respond(status, std::move(text));
}

}  // namespace

HttpFront::HttpFront(shared::Runtime& runtime, Dispatcher& dispatcher, const Admission& admission,
                     forwarding::distributedTaskRouter* taskRouter,
                     tasks::ArtifactDownloads& downloads, const shared::Env& env,
                     const Timings& timings)
    : runtime_(runtime),
      dispatcher_(dispatcher),
      admission_(admission),
      taskRouter_(taskRouter),
      downloads_(downloads),
      env_(env),
      timings_(timings),
      webSocketLimits_{
          .maxMessageBytes = positiveSetting(env, "BRIDGE_MAX_WEBSOCKET_MESSAGE_BYTES",
                                             shared::net::WebSocketLimits().maxMessageBytes),
          .messageTimeout = timings.requestRead,
          .pingAfter = timings.webSocketPing} {}

shared::net::HttpHandler HttpFront::Handler() {
  return [this](HttpExchange& exchange) { return route(exchange); };
}

shared::Result<std::unique_ptr<shared::net::HttpServer>> HttpFront::newHTTPServer(
    std::string_view addr) {
  shared::net::HttpServerOptions options;
  options.readTimeout = timings_.requestRead;
  options.maxBodyBytes = positiveSetting(env_, "BRIDGE_MAX_BODY_BYTES", options.maxBodyBytes);
  options.maxHeldBodyBytes =
      positiveSetting(env_, "BRIDGE_MAX_HELD_BODY_BYTES", options.maxHeldBodyBytes);
  // A body that will be refused is not worth its memory: it is only counted on its way through.
  options.keepBody = [this](shared::net::HttpRequest& head) {
    const bool rpc = head.path == "/acp/rpc" || head.path == "/gateway/openclaw";
    return rpc && head.method == "POST" && admission_.checkAuthorization(head);
  };
  return shared::net::HttpServer::listen(runtime_, addr, Handler(), std::move(options));
}

awaitable<void> HttpFront::route(HttpExchange& exchange) {
  const std::string_view path = exchange.request().path;
  if (path == "/acp/rpc") return HandleRPC(exchange);
  if (path == "/acp") return HandleWebSocket(exchange);
  if (path == "/gateway/openclaw") return HandleOpenClawGatewayRPC(exchange);
  if (path == tasks::kArtifactDownloadPath) return HandleOpenClawArtifactDownload(exchange);
  return serveFixedRoute(exchange);
}

awaitable<void> HttpFront::serveFixedRoute(HttpExchange& exchange) {
  const std::string_view path = exchange.request().path;
  if (path == "/") {
    writeText(exchange, 200, "quillmesh-bridge is running");
  } else if (path == "/api/ping") {
    handlePing(exchange);
  } else if (path.starts_with("/acp-server/")) {
    HandleDisabledProviderDirectPath(exchange);
  } else {
    writeText(exchange, 404, kNotFoundBody);
  }
  co_return;
}

void HttpFront::handlePing(HttpExchange& exchange) {
  if (!admission_.passBearerCheck(exchange)) return;
  const RuntimeVersionInfo info = CurrentRuntimeVersionInfo();
  exchange.responseHeaders().set("Content-Type", "application/json");
  exchange.respond(200, shared::writeJson({{"status", "ok"},
                                           {"commit", info.Commit},
                                           {"version", info.Version},
                                           {"buildDate", info.BuildDate}}));
}

void HttpFront::HandleDisabledProviderDirectPath(HttpExchange& exchange) {
  if (!admission_.passPreflight(exchange) || !admission_.passBearerCheck(exchange)) return;
  const Json error = {
      {"code", rpc_code::kDirectPathDisabled},
      {"message", "PROVIDER_DIRECT_PATH_DISABLED: use /acp/rpc provider catalog and routing"}};
  shared::net::writeJsonResponse(
      exchange, 410,
      shared::writeJson({{"jsonrpc", "2.0"}, {"error", error}, {"type", "res"}, {"ok", false}}));
}

awaitable<void> HttpFront::HandleOpenClawArtifactDownload(HttpExchange& exchange) {
  if (!admission_.passPreflight(exchange)) co_return;
  if (exchange.request().method != "GET") {
    shared::net::WriteJSONError(exchange, nullptr, 405, rpc_code::kInvalidRequest,
                                "method not allowed");
    co_return;
  }
  if (!admission_.originAllowed(exchange.request().headers.get("Origin"))) {
    shared::net::WriteJSONError(exchange, nullptr, 403, rpc_code::kRefused, "origin not allowed");
    co_return;
  }
  if (!admission_.passBearerCheck(exchange)) co_return;
  co_await downloads_.serve(exchange);
}

}  // namespace quillmesh::front
