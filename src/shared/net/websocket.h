#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "shared/async.h"
#include "shared/error.h"
#include "shared/net/dialer.h"
#include "shared/net/headers.h"

namespace quillmesh::shared::net {

class BodyBudget;

struct WebSocketLimits {
  // A larger incoming message fails the read and ends the connection.
  std::size_t maxMessageBytes = 64 << 20;
  // A peer that leaves more than this unread when another message is sent is disconnected, or,
  // with refuseWhenFull, the message is refused and the connection stays.
  std::size_t maxQueuedBytes = 64 << 20;
  bool refuseWhenFull = false;
  // A peer that takes no byte of a message being written for this long is disconnected.
  Duration writeStallTimeout = Duration::max();
  // Once a message has begun to arrive, the rest of it must come within this.
  Duration messageTimeout = Duration::max();
  // While a read waits and nothing arrives for this long, a ping goes out; when nothing arrives for
  // as long again, the connection ends. Nothing is sent while no read waits.
  Duration pingAfter = Duration::max();
  // Bounds the closing handshake and, on a client, the wait after it for the server to end the TCP
  // connection.
  Duration closeTimeout = std::chrono::seconds(2);
  // What a message being read holds counts against it, and a message that would take it beyond its
  // limit ends the connection. Server connections count against their server's budget of bodies.
  BodyBudget* budget = nullptr;
};

// One open WebSocket, of either side. Every method is thread-safe. Pings are answered while a read
// is waiting. Dropping the last reference aborts the connection, unless close() came first: then
// the closing goes on without it, within limits.closeTimeout.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next message, text or binary. One read at a time; a failure, or running out of `limit`
  // (kDeadlineExceeded), or cancellation ends the connection.
  virtual awaitable<Result<std::string>> readMessage(Duration limit = Duration::max()) = 0;

  // Queues one text message and never blocks; messages leave in the order queued. Fails when the
  // connection has ended or its queue is full. A write that fails later ends the connection and so
  // fails the read.
  virtual Result<> send(std::string message) = 0;

  // The same, returning a number for withdraw().
  virtual Result<std::uint64_t> sendWithdrawable(std::string message) = 0;

  // Takes back a queued message that has not begun to leave; false when it has, or has gone.
  virtual bool withdraw(std::uint64_t number) = 0;

  // The bytes of the messages that wait behind the one being written.
  virtual std::size_t queuedBytes() const = 0;

  // Waits until everything queued so far has been written.
  virtual awaitable<Result<>> flush() = 0;

  // Sends a close frame after the queued messages.
  virtual void close(int code, std::string reason = "") = 0;

  // Closes the network connection at once, without a closing handshake; queued messages are lost.
  virtual void abort() = 0;
};

struct WebSocketDialOptions {
  Headers headers;
  // Bounds the whole opening: connecting, proxy, TLS and upgrade.
  Duration handshakeTimeout = std::chrono::seconds(45);
  WebSocketLimits limits;
};

// Opens a ws or wss URL.
awaitable<Result<std::shared_ptr<WebSocket>>> dialWebSocket(const Dialer& dialer, std::string url,
                                                            WebSocketDialOptions options);
// The same for a URL taken apart already, which spares a caller that dials it again and again the
// parsing. `endpoint` must outlive the call.
awaitable<Result<std::shared_ptr<WebSocket>>> dialWebSocket(const Dialer& dialer,
                                                            const Endpoint& endpoint,
                                                            WebSocketDialOptions options);

}  // namespace quillmesh::shared::net
