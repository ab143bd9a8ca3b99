#include "front/forwarding/task_router.h"

#include <charconv>

#include "front/forwarding/forward_url.h"
#include "shared/args.h"
#include "shared/crypto.h"
#include "shared/log.h"
#include "shared/net/json_response.h"
#include "shared/targets.h"

namespace quillmesh::front::forwarding {
namespace {

using shared::awaitable;
using shared::RPCRequest;
using shared::net::Headers;
using shared::net::HttpExchange;

constexpr std::string_view kForwardedHeader = "X-QuillMesh-Bridge-Forwarded";
constexpr std::string_view kSourceHeader = "X-QuillMesh-Forward-Source";
constexpr std::string_view kTargetHeader = "X-QuillMesh-Forward-Target";
constexpr std::string_view kTraceHeader = "X-QuillMesh-Forward-Trace";
constexpr std::string_view kHopHeader = "X-QuillMesh-Forward-Hop";

// Worded as every node words a relay whose client has left.
constexpr char kClientGone[] = "TASK_FORWARD_FAILED: context canceled";

// As long as the peer's own write timeout.
constexpr std::chrono::seconds kForwardTimeout{3660};
constexpr std::chrono::minutes kRouteSweepInterval{10};

std::string firstForwardHeader(const Headers& headers, std::string_view key,
                               std::string_view fallback = "") {
  const std::string_view value = shared::trimView(headers.get(key));
  return std::string(value.empty() ? fallback : value);
}

void copyForwardHeader(Headers& destination, const Headers& source, std::string_view key) {
  if (const std::string value = firstForwardHeader(source, key); !value.empty()) {
    destination.set(key, value);
  }
}

void copyForwardResponseHeaders(Headers& destination, const Headers& source) {
  for (const char* key : {"Content-Type", "Cache-Control", "Connection"}) {
    copyForwardHeader(destination, source, key);
  }
}

std::int64_t distributedForwardHop(const Headers& inbound) {
  return std::max<std::int64_t>(
      0, shared::parseInteger(firstForwardHeader(inbound, kHopHeader)).value_or(0));
}

std::string distributedTraceID(const RPCRequest& request) {
  if (!request.ID.is_null()) return shared::renderText(request.ID);
  char digits[16];
  return {digits, std::to_chars(digits, std::end(digits), shared::uniqueStamp(), 36).ptr};
}

std::string distributedSessionRouteKey(const shared::Json& params) {
  if (const auto id = shared::StringArg(params, "sessionId"); !id.empty()) return "session:" + id;
  if (const auto id = shared::StringArg(params, "threadId"); !id.empty()) return "thread:" + id;
  return "";
}

// The token of an Authorization value, with or without its scheme.
std::string bareToken(std::string_view authorization) {
  const std::string value = shared::normalizeAuthorizationHeader(authorization);
  return value.empty() ? value : shared::trim(value.substr(value.find(' ')));
}

void failForward(HttpExchange& exchange, const RPCRequest& request, std::string_view message) {
  shared::net::WriteJSONError(exchange, request.ID, 502, shared::rpc_code::kForwardFailed, message);
}

// Copies the rest of the peer's body as it arrives.
awaitable<void> copyBody(shared::net::ResponseReader& reply, shared::net::ResponseStream& stream) {
  while (!reply.done()) {
    // A slow client holds the peer back instead of filling this node's memory.
    const bool taken = co_await stream.flush();
    if (!taken) co_return;
    const shared::Result<std::string> piece = co_await reply.readSome();
    // Ending the body in good order would pass a cut reply off as a whole one.
    if (!piece) co_return stream.abort();
    stream.write(*piece);
  }
}

awaitable<void> relay(const shared::net::HttpClient& client, shared::net::ClientRequest outbound,
                      HttpExchange& exchange, const RPCRequest& request) {
  const auto noReply = [&](const shared::Error& error) {
    failForward(exchange, request, "TASK_FORWARD_FAILED: " + error.message);
  };
  const auto opened = co_await client.open(std::move(outbound));
  if (!opened) co_return noReply(opened.error());
  shared::net::ResponseReader& reply = **opened;
  shared::Result<std::string> start = co_await reply.readSome();
  if (!start) co_return noReply(start.error());

  copyForwardResponseHeaders(exchange.responseHeaders(), reply.headers());
  if (reply.done()) co_return exchange.respond(reply.status(), std::move(*start));
  const auto stream = exchange.stream(reply.status());
  stream->write(*start);
  co_await copyBody(reply, *stream);
}

}  // namespace

std::unique_ptr<distributedTaskRouter> distributedTaskRouter::newDistributedTaskRouter(
    const BridgeConfig& config, const shared::Env& env, const shared::net::Dialer& dialer) {
  std::unique_ptr<distributedTaskRouter> router(new distributedTaskRouter(config, env, dialer));
  if (!router->topology_.forwards()) return nullptr;
  router->topology_.logRules();
  dialer.runtime().spawn("route sweep", router->sweepRoutes());
  return router;
}

distributedTaskRouter::distributedTaskRouter(const BridgeConfig& config, const shared::Env& env,
                                             const shared::net::Dialer& dialer)
    : topology_(config.Distributed, env),
      bearer_(
          shared::normalizeAuthorizationHeader(resolveDistributedTaskForwardToken(env, config))),
      hopLimit_(config.Distributed.Forwarding.HopLimit > 0 ? config.Distributed.Forwarding.HopLimit
                                                           : defaultDistributedHopLimit),
      httpClient_(shared::net::NewHTTPClient(dialer, kForwardTimeout)) {}

awaitable<void> distributedTaskRouter::sweepRoutes() {
  for (;;) {
    co_await shared::sleepFor(kRouteSweepInterval);
    routeStore_.sweep();
  }
}

// Only those who hold the forwarding token may steer this node into presenting it to a peer.
bool distributedTaskRouter::fromPeer(const Headers& inbound) const {
  return shared::constantTimeEquals(bareToken(inbound.get("Authorization")), bareToken(bearer_));
}

distributedTaskRouter::Decision distributedTaskRouter::forwardDecision(const Headers& inbound,
                                                                       const RPCRequest& request) {
  const std::string named = firstForwardHeader(inbound, kTargetHeader);
  const bool forwarded = !firstForwardHeader(inbound, kForwardedHeader).empty();
  if (fromPeer(inbound) && (forwarded || !named.empty())) {
    if (named.empty() || topology_.isLocal(named)) return HandleHere();
    return decisionForTarget(named, inbound);
  }
  // A client's own target is ignored. A request that another node forwarded with another token
  // would go back by this node's rules, and to and fro up to the hop limit.
  if (forwarded) {
    shared::logf(
        "level=warn component=forwarding event=forward_refused reason=\"token_mismatch\" "
        "source={}",
        shared::quote(firstForwardHeader(inbound, kSourceHeader)));
    return Refuse{
        "TASK_FORWARD_TOKEN_MISMATCH: the sending node's forwarding token is not this node's"};
  }
  if (!shared::isSessionTurnMethod(request.Method)) return HandleHere();

  const std::string key = distributedSessionRouteKey(request.Params);
  if (const auto stored = routeStore_.get(key)) return decisionForTarget(*stored, inbound);

  const std::string target = topology_.targetForRequest(shared::trimView(request.Method));
  if (target.empty() || topology_.isLocal(target)) return HandleHere();
  routeStore_.set(key, target);
  return decisionForTarget(target, inbound);
}

distributedTaskRouter::Decision distributedTaskRouter::decisionForTarget(
    const std::string& targetNodeID, const Headers& inbound) const {
  const std::string nextHop = topology_.nextHopForTarget(targetNodeID);
  if (topology_.isLocal(nextHop)) return HandleHere();
  const DistributedNodeConfig* node = topology_.node(nextHop);
  if (node == nullptr) return Refuse{fmt::format("TASK_FORWARD_PEER_UNKNOWN: {}", nextHop)};
  if (distributedForwardHop(inbound) >= hopLimit_) {
    return Refuse{fmt::format("TASK_FORWARD_HOP_LIMIT_EXCEEDED: {}", hopLimit_)};
  }
  const std::string endpoint = shared::trim(node->BridgeEndpoint);
  if (endpoint.empty()) return Refuse{fmt::format("TASK_FORWARD_ENDPOINT_MISSING: {}", nextHop)};
  return distributedForwardDecision{targetNodeID, nextHop, endpoint};
}

Headers distributedTaskRouter::copyForwardRequestHeaders(
    const Headers& inbound, const RPCRequest& request,
    const distributedForwardDecision& decision) const {
  Headers headers;
  headers.add("Content-Type", "application/json");
  headers.add(kForwardedHeader, "1");
  headers.add(kSourceHeader, firstForwardHeader(inbound, kSourceHeader, topology_.localNodeID()));
  headers.add(kTargetHeader, decision.targetNodeID);
  headers.add(kTraceHeader, firstForwardHeader(inbound, kTraceHeader, distributedTraceID(request)));
  headers.add(kHopHeader, std::to_string(distributedForwardHop(inbound) + 1));
  copyForwardHeader(headers, inbound, "Accept");
  copyForwardHeader(headers, inbound, "Origin");
  if (!bearer_.empty()) headers.add("Authorization", bearer_);
  return headers;
}

distributedTaskRouter::Outbound distributedTaskRouter::outboundRequest(
    const shared::net::HttpRequest& inbound, const RPCRequest& request) {
  Decision decision = forwardDecision(inbound.headers, request);
  if (auto* refusal = std::get_if<Refuse>(&decision)) return std::move(*refusal);
  const auto* forward = std::get_if<distributedForwardDecision>(&decision);
  if (forward == nullptr) return HandleHere();

  shared::Result<std::string> url = distributedForwardURL(forward->endpoint, inbound.path);
  if (!url) return Refuse{url.error().message};
  // The trace is the client's request id, which may hold anything.
  Headers headers = copyForwardRequestHeaders(inbound.headers, request, *forward);
  if (!headers.wellFormed()) {
    return Refuse{"TASK_FORWARD_REQUEST_BUILD_FAILED: invalid header field value"};
  }
  return shared::net::ClientRequest{.url = std::move(*url),
                                    .headers = std::move(headers),
                                    .body = shared::encodeRPCRequest(request)};
}

awaitable<bool> distributedTaskRouter::forward(HttpExchange& exchange, const RPCRequest& request) {
  Outbound outbound = outboundRequest(exchange.request(), request);
  if (const auto* refusal = std::get_if<Refuse>(&outbound)) {
    failForward(exchange, request, refusal->message);
    co_return true;
  }
  auto* relayed = std::get_if<shared::net::ClientRequest>(&outbound);
  if (relayed == nullptr) co_return false;

  const bool finished = co_await shared::runUntil(
      relay(httpClient_, std::move(*relayed), exchange, request), exchange.clientGone());
  // A client that has only closed its sending side still reads this.
  if (!finished) failForward(exchange, request, kClientGone);
  co_return true;
}

}  // namespace quillmesh::front::forwarding
