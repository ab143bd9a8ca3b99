#include "front/http_front.h"

namespace quillmesh::front {

awaitable<void> HttpFront::HandleWebSocket(shared::net::HttpExchange& exchange) {
  if (!admission_.passOriginCheck(exchange) || !admission_.passBearerCheck(exchange)) co_return;
  const auto upgraded = co_await exchange.upgrade(webSocketLimits_);
  if (!upgraded) co_return;
  shared::net::WebSocket& socket = **upgraded;

  // Jobs and gateway sessions keep the sink; it must not keep the connection.
  const shared::TransportSink sink = [weak =
                                          std::weak_ptr(*upgraded)](const shared::Json& envelope) {
    if (const auto open = weak.lock()) open->send(shared::writeJson(envelope) + '\n');
  };

  for (;;) {
    shared::Result<std::string> message = co_await socket.readMessage();
    if (!message) co_return;

    const shared::Result<shared::RPCRequest> request = co_await decode(std::move(*message));
    if (request) {
      // A turn's result comes with the text that its session keeps, which spares encoding it again.
      std::string resultText;
      const shared::RPCResult outcome =
          co_await dispatcher_.handleRequest(*request, sink, &resultText);
      if (!request->ID.is_null()) {
        std::string envelope = outcome && !resultText.empty()
                                   ? shared::encodeResultEnvelope(request->ID, resultText)
                                   : shared::encodeResponse(request->ID, outcome);
        socket.send(std::move(envelope) + '\n');
      }
    } else {
      sink(shared::ErrorEnvelope(nullptr, shared::rpc_code::kParseError, request.error().message));
    }
    // A client that does not read its answers gets no further request served.
    co_await socket.flush();
  }
}

}  // namespace quillmesh::front
