// The bridge's HTTP side: the route table, JSON-RPC over HTTP, event streams and WebSocket, and the
// download route.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "front/admission.h"
#include "front/dispatcher.h"
#include "front/timings.h"
#include "shared/net/http_server.h"
#include "shared/runtime.h"
#include "tasks/artifact_download.h"

namespace quillmesh::front {

using shared::awaitable;

namespace forwarding {
class distributedTaskRouter;
}

// Turns HTTP requests into calls of a Dispatcher, and its answers into responses. It keeps no state
// of its own between requests, so it needs no lock; each request runs in its connection's
// coroutine. What it is given must outlive it; stop the runtime before destroying it.
class HttpFront {
 public:
  // `taskRouter` is null when this node forwards nothing. `env` gives the limits of requests.
  HttpFront(shared::Runtime& runtime, Dispatcher& dispatcher, const Admission& admission,
            forwarding::distributedTaskRouter* taskRouter, tasks::ArtifactDownloads& downloads,
            const shared::Env& env, const Timings& timings);

  // The route table.
  shared::net::HttpHandler Handler();

  // Serves Handler() on `addr` with the bridge's timeouts and limits; fails when it cannot listen
  // there.
  shared::Result<std::unique_ptr<shared::net::HttpServer>> newHTTPServer(std::string_view addr);

 private:
  // Changes a decoded request in place, or refuses it.
  using Transform = std::optional<shared::RPCError> (*)(shared::RPCRequest&);

  // http_front.cpp
  awaitable<void> route(shared::net::HttpExchange& exchange);
  awaitable<void> serveFixedRoute(shared::net::HttpExchange& exchange);
  void handlePing(shared::net::HttpExchange& exchange);
  void HandleDisabledProviderDirectPath(shared::net::HttpExchange& exchange);
  awaitable<void> HandleOpenClawArtifactDownload(shared::net::HttpExchange& exchange);

  // rpc_endpoint.cpp
  awaitable<void> HandleRPC(shared::net::HttpExchange& exchange);
  awaitable<void> HandleOpenClawGatewayRPC(shared::net::HttpExchange& exchange);
  awaitable<void> handleRPCWithTransform(shared::net::HttpExchange& exchange, Transform transform);
  // The same for a body that is decoded off the I/O thread, or a request that may be forwarded.
  awaitable<void> decodeAndAnswer(shared::net::HttpExchange& exchange, Transform transform);
  // Not a coroutine: it hands the request to the one of the two below that answers it.
  awaitable<void> answerDecoded(shared::net::HttpExchange& exchange, shared::RPCRequest request);
  awaitable<void> answerWithJson(shared::net::HttpExchange& exchange, shared::RPCRequest request);
  // Answers a request whose result the dispatcher knows without running it; false for any other.
  bool answeredWithFixedResult(shared::net::HttpExchange& exchange,
                               const shared::RPCRequest& request);
  awaitable<void> answerWithEventStream(shared::net::HttpExchange& exchange,
                                        shared::RPCRequest request);
  bool admitRPC(shared::net::HttpExchange& exchange) const;
  awaitable<shared::Result<shared::RPCRequest>> decode(std::string payload);

  // websocket_endpoint.cpp
  awaitable<void> HandleWebSocket(shared::net::HttpExchange& exchange);

  shared::Runtime& runtime_;
  Dispatcher& dispatcher_;
  const Admission& admission_;
  forwarding::distributedTaskRouter* const taskRouter_;
  tasks::ArtifactDownloads& downloads_;
  const shared::Env& env_;
  const Timings& timings_;
  const shared::net::WebSocketLimits webSocketLimits_;
};

}  // namespace quillmesh::front
