// The server's side of the WebSocket handshake. Private to shared/net.
#pragma once

#include "shared/net/http_server.h"
#include "shared/net/transport.h"
#include "shared/net/websocket.h"

namespace quillmesh::shared::net {

class AcceptedWebSocket : public WebSocket {
 public:
  // Closes with "going away" as soon as a read waits for a message. Call it on the socket's strand.
  virtual void drain() = 0;
};

// Answers a valid handshake request on `transport`, whose strand must be the caller's.
awaitable<Result<std::shared_ptr<AcceptedWebSocket>>> acceptWebSocket(
    std::shared_ptr<Transport> transport, const HttpRequest& request, WebSocketLimits limits);

}  // namespace quillmesh::shared::net
