#include "front/forwarding/task_router.h"
#include "front/gateway_entry.h"
#include "front/http_front.h"
#include "session/artifacts.h"
#include "shared/args.h"
#include "shared/net/event_stream.h"
#include "shared/net/json_response.h"
#include "shared/text.h"

namespace quillmesh::front {
namespace {

using shared::Json;
using shared::RPCRequest;
using shared::RPCResult;
using shared::StringArg;
using shared::net::HttpExchange;
using shared::net::safeSSEStream;
namespace rpc_code = shared::rpc_code;

// Looked for in place: a lowered copy of the header cost every request an allocation.
bool wantsEventStream(const shared::net::HttpRequest& request) {
  constexpr std::string_view kType = "text/event-stream";
  std::string_view accept = request.headers.get("Accept");
  for (; accept.size() >= kType.size(); accept.remove_prefix(1)) {
    if (shared::startsWithIgnoreCase(accept, kType)) return true;
  }
  return false;
}

// The JSON text of the response envelope; empty for a request without an id, which gets none.
// `resultText` is what the dispatcher gave as the result's text, if anything.
std::string finalEnvelope(const RPCRequest& request, bool gatewaySubmission, RPCResult& outcome,
                          std::string_view resultText) {
  if (request.ID.is_null()) return "";
  if (outcome && gatewaySubmission) {
    session::stripOpenClawArtifactInlineContent(*outcome);
  } else if (outcome && !resultText.empty()) {
    return shared::encodeResultEnvelope(request.ID, resultText);
  }
  return shared::encodeResponse(request.ID, outcome);
}

// Whether stripping the inline files of `result` could change it.
bool listsFiles(const Json& result) {
  return std::ranges::any_of(session::artifactListMembers(result),
                             [](const Json* list) { return list != nullptr; });
}

// Starts the event stream, with the accepted notification for a gateway submission.
std::shared_ptr<safeSSEStream> openEventStream(HttpExchange& exchange, const RPCRequest& request,
                                               bool gatewaySubmission) {
  shared::net::Headers& headers = exchange.responseHeaders();
  headers.set("Content-Type", "text/event-stream");
  headers.set("Cache-Control", "no-cache");
  headers.set("Connection", "keep-alive");

  const shared::net::safeSSEStreamMeta meta{.Path = exchange.request().path,
                                            .Method = request.Method,
                                            .RequestID = shared::renderText(request.ID),
                                            .SessionID = StringArg(request.Params, "sessionId"),
                                            .ThreadID = StringArg(request.Params, "threadId")};
  auto stream = std::make_shared<safeSSEStream>(exchange.stream(200), meta);
  if (gatewaySubmission) {
    const Json params = {{"sessionId", meta.SessionID},
                         {"threadId", meta.ThreadID},
                         {"method", meta.Method},
                         {"path", meta.Path},
                         {"acceptedAt", shared::formatRFC3339Nano(shared::systemNow())}};
    stream->write(
        {{"jsonrpc", "2.0"}, {"method", "quillmesh.bridge.accepted"}, {"params", params}});
  }
  return stream;
}

void relayNotification(safeSSEStream& stream, bool gatewaySubmission, const Json& message) {
  std::string encoded;
  const std::string_view reason =
      gatewaySSEBridgeNotificationDropReason(stream.method(), gatewaySubmission, message, encoded);
  if (reason.empty()) {
    stream.writeEncoded(shared::net::sseEventType(message), encoded);
  } else {
    stream.warn("notification_dropped",
                fmt::format("reason={} notificationMethod={}", shared::quote(reason),
                            shared::quote(StringArg(message, "method"))));
  }
}

// The stream of a request, closed when the frame that answers the request ends, however it ends.
class ClosingStream {
 public:
  explicit ClosingStream(std::shared_ptr<safeSSEStream> stream) : stream_(std::move(stream)) {}
  ~ClosingStream() { stream_->close(); }
  ClosingStream(const ClosingStream&) = delete;
  ClosingStream& operator=(const ClosingStream&) = delete;

  safeSSEStream* operator->() const { return stream_.get(); }
  const std::shared_ptr<safeSSEStream>& get() const { return stream_; }

 private:
  const std::shared_ptr<safeSSEStream> stream_;
};

// A sink that holds the stream alone costs a waiting stream the least.
shared::TransportSink eventStreamSink(std::shared_ptr<safeSSEStream> stream,
                                      bool gatewaySubmission) {
  if (gatewaySubmission) {
    return [stream](const Json& message) { relayNotification(*stream, true, message); };
  }
  return [stream](const Json& message) { relayNotification(*stream, false, message); };
}

// What a handler returns once it has answered without waiting: no frame at all.
awaitable<void> answered() { return {}; }

// Answers a request that goes no further: one that did not decode, or that `transform` refuses.
bool answeredUndispatched(HttpExchange& exchange, shared::Result<RPCRequest>& request,
                          std::optional<shared::RPCError> (*transform)(RPCRequest&)) {
  if (!request) {
    shared::net::WriteJSONError(exchange, nullptr, 400, rpc_code::kParseError,
                                request.error().message);
    return true;
  }
  const auto refusal = transform ? transform(*request) : std::nullopt;
  if (!refusal) return false;
  shared::net::writeJsonResponse(exchange, 200,
                                 shared::encodeResponse(request->ID, std::unexpected(*refusal)));
  return true;
}

}  // namespace

awaitable<void> HttpFront::HandleRPC(HttpExchange& exchange) {
  return handleRPCWithTransform(exchange, nullptr);
}

awaitable<void> HttpFront::HandleOpenClawGatewayRPC(HttpExchange& exchange) {
  return handleRPCWithTransform(exchange, forceOpenClawGatewayRequest);
}

bool HttpFront::admitRPC(HttpExchange& exchange) const {
  const auto refuse = [&](int status, std::string_view message) {
    shared::net::WriteJSONError(exchange, nullptr, status, rpc_code::kInvalidRequest, message);
    return false;
  };
  const std::string_view origin = Admission::originOf(exchange.request());
  if (!admission_.passPreflight(exchange, origin)) return false;
  if (exchange.request().method != "POST") return refuse(405, "method not allowed");
  if (!admission_.passOriginCheck(exchange, origin)) return false;
  if (exchange.request().bodyUnreadable) return refuse(400, "invalid body");
  if (!admission_.passBearerCheck(exchange)) return false;
  if (exchange.request().bodyOverBudget) {
    shared::net::WriteJSONError(
        exchange, nullptr, 503, rpc_code::kUnavailable,
        "busy: the bridge holds too many request bodies at once; try again");
    return false;
  }
  return true;
}

// Takes the payload, so that it is not held through a request that may run for an hour.
awaitable<shared::Result<RPCRequest>> HttpFront::decode(std::string payload) {
  const auto run = [&] { return shared::DecodeRPCRequest(payload); };
  co_return co_await runtime_.blockingIfLarge(payload.size(), run);
}

// Not a coroutine for a body that is decoded in place and not forwarded, as nearly all are: such a
// request waits in answerDecoded's frame alone.
awaitable<void> HttpFront::handleRPCWithTransform(HttpExchange& exchange, Transform transform) {
  if (!admitRPC(exchange)) return answered();
  std::string& body = exchange.request().body;
  if (shared::Runtime::isLarge(body.size()) || taskRouter_)
    return decodeAndAnswer(exchange, transform);
  shared::Result<RPCRequest> request = shared::DecodeRPCRequest(body);
  exchange.releaseBody();
  if (answeredUndispatched(exchange, request, transform)) return answered();
  if (answeredWithFixedResult(exchange, *request)) return answered();
  return answerDecoded(exchange, std::move(*request));
}

// Monitors call health the most: its reply is written from the result's text, with no tree.
bool HttpFront::answeredWithFixedResult(HttpExchange& exchange, const RPCRequest& request) {
  const std::string_view result = dispatcher_.fixedResult(request);
  if (result.empty() || wantsEventStream(exchange.request())) return false;
  if (!request.ID.is_null()) {
    shared::net::writeJsonResponse(exchange, 200, shared::encodeResultEnvelope(request.ID, result));
  }
  return true;
}

awaitable<void> HttpFront::decodeAndAnswer(HttpExchange& exchange, Transform transform) {
  std::string& body = exchange.request().body;
  shared::Result<RPCRequest> request = std::unexpected(shared::Error());
  if (shared::Runtime::isLarge(body.size())) {
    request = co_await decode(std::move(body));
  } else {
    request = shared::DecodeRPCRequest(body);
  }
  exchange.releaseBody();
  if (answeredUndispatched(exchange, request, transform)) co_return;
  if (taskRouter_) {
    const bool relayed = co_await taskRouter_->forward(exchange, *request);
    if (relayed) co_return;
  }
  co_await answerDecoded(exchange, std::move(*request));
}

awaitable<void> HttpFront::answerDecoded(HttpExchange& exchange, RPCRequest request) {
  if (wantsEventStream(exchange.request())) {
    return answerWithEventStream(exchange, std::move(request));
  }
  return answerWithJson(exchange, std::move(request));
}

awaitable<void> HttpFront::answerWithJson(HttpExchange& exchange, RPCRequest request) {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const shared::TransportSink discard;
  std::string resultText;
  RPCResult outcome = co_await dispatcher_.handleRequest(request, discard, &resultText);
  // Only a result that lists files is written differently for a gateway submission: any other
  // spares the walk through the params.
  const bool gatewaySubmission =
      outcome && listsFiles(*outcome) && requestUsesOpenClawGatewaySubmit(request.Params);
  if (std::string envelope = finalEnvelope(request, gatewaySubmission, outcome, resultText);
      !envelope.empty()) {
    shared::net::writeJsonResponse(exchange, 200, std::move(envelope));
  }
  if (outcome) shared::freeJson(*outcome);
  shared::freeJson(request.Params);
}

awaitable<void> HttpFront::answerWithEventStream(HttpExchange& exchange, RPCRequest request) {
  const bool gatewaySubmission = requestUsesOpenClawGatewaySubmit(request.Params);
  const ClosingStream stream(openEventStream(exchange, request, gatewaySubmission));
  // A stream may stay open for an hour, and nothing reads its request's head again. Moved out:
  // assigned over, the fields' text would keep its memory.
  std::exchange(exchange.request().headers, {});
  stream->startKeepalive(timings_.keepalive);

  const shared::TransportSink sink = eventStreamSink(stream.get(), gatewaySubmission);
  std::string resultText;
  RPCResult outcome = co_await dispatcher_.handleRequest(request, sink, &resultText);
  stream->done(outcome ? "result" : "error",
               finalEnvelope(request, gatewaySubmission, outcome, resultText));
}

}  // namespace quillmesh::front
