#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/error.h"
#include "shared/net/headers.h"
#include "shared/net/websocket.h"
#include "shared/runtime.h"

namespace quillmesh::shared::net {

class Transport;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  Headers headers;
  std::string body;
  // The body was too large, malformed, cut short or too slow to arrive. `body` is then empty, and
  // the connection closes after the response.
  bool bodyUnreadable = false;
  // The body was read and dropped: the server's keepBody refused it, or keeping it would have taken
  // the bodies held at once beyond the server's budget (`bodyOverBudget`).
  bool bodyDropped = false;
  bool bodyOverBudget = false;
  // Whether the request's credentials are accepted, once the server's keepBody has checked them:
  // the handler's own check then takes this answer instead of checking again.
  std::optional<bool> authorized;
};

// The body of one streamed response. Thread-safe, and safe to keep after the response has ended:
// it then refuses every write.
class ResponseStream {
 public:
  enum class Status {
    Queued,
    Ended,        // the response is complete
    ClientGone,   // the client has disconnected
    WriteFailed,  // the client stopped reading, or the response ran out of time
  };

  virtual ~ResponseStream() = default;

  // Queues bytes that leave as soon as the client takes them. Never blocks. A write that finds more
  // than the server's bound left unread refuses the bytes and breaks the connection (WriteFailed).
  virtual Status write(std::string_view bytes) = 0;

  // The same without the bound on unread bytes, for the end of a response, which must arrive
  // whatever its size. Memory is then bounded by time: a client that takes no byte for the
  // server's stall timeout is disconnected.
  virtual Status writeFinal(std::string_view bytes) = 0;

  // Waits until everything queued has left; false when it never will. Only the handler calls it.
  virtual awaitable<bool> flush() = 0;

  // Breaks the connection, so that the client sees the response as cut short.
  virtual void abort() = 0;

  // The executor of the handler's coroutine, on which the response is written.
  virtual const boost::asio::any_io_executor& executor() const = 0;
};

// One request and its response, used only by the handler's coroutine. A handler answers in one of
// three ways - respond(), stream() or upgrade(); one that does none gives an empty 200.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual HttpRequest& request() = 0;
  virtual Headers& responseHeaders() = 0;

  // Frees the request's body and gives its bytes back to the server's budget, which otherwise
  // counts them until the response has ended.
  virtual void releaseBody() = 0;

  // Sets the response, which is sent when the handler returns.
  virtual void respond(int status, std::string body = "") = 0;

  // Starts a streamed response, which ends when the handler returns. The head leaves with the first
  // write or flush. With a `contentLength` the body is exactly that long: a write beyond it, or an
  // end short of it, breaks the connection, so that the client sees the body cut.
  virtual std::shared_ptr<ResponseStream> stream(
      int status, std::optional<std::uint64_t> contentLength = std::nullopt) = 0;

  // Turns the connection into a WebSocket, which is closed when the handler returns. A request that
  // is no valid handshake is answered with an HTTP error, and fails.
  virtual awaitable<Result<std::shared_ptr<WebSocket>>> upgrade(WebSocketLimits limits = {}) = 0;

  // Set once the client has disconnected. A disconnect never cancels the handler by itself.
  virtual Event& clientGone() = 0;
};

// Writes `body` a piece at a time, each once the one before has left, so that the stream never
// queues more than a piece. False when the stream refuses, as when the client has gone.
awaitable<bool> writeInPieces(ResponseStream& stream, std::string_view body);

// A handler that has answered without waiting may return an empty awaitable, which spares the
// request a coroutine frame.
using HttpHandler = std::function<awaitable<void>(HttpExchange&)>;

struct HttpServerOptions {
  Duration readTimeout = std::chrono::seconds(30);     // for a whole request
  Duration writeTimeout = std::chrono::seconds(3660);  // from a request to the end of its response
  Duration idleTimeout = std::chrono::seconds(120);    // between two requests
  std::size_t maxBodyBytes = 64 << 20;
  // The bytes of bodies that the server holds at once, its connections together. A body that would
  // go beyond it is read and dropped, with bodyOverBudget set.
  std::size_t maxHeldBodyBytes = 1 << 30;
  // Whether to keep the body of a request with this head (whose `body` is still empty). One that is
  // not kept is read only to be counted and dropped, with bodyDropped set. Empty keeps every body.
  // It may set the head's `authorized`.
  std::function<bool(HttpRequest& head)> keepBody;
  // A client that leaves more than this of a streamed response unread is disconnected by the next
  // write, unless that write ends the response.
  std::size_t maxQueuedBytes = 16 << 20;
  // A client that takes no byte of a streamed response for this long, while bytes wait, is
  // disconnected.
  Duration stallTimeout = std::chrono::seconds(60);
  // Replaces each accepted connection before it is read; tests put TLS here.
  std::function<awaitable<Result<std::shared_ptr<Transport>>>(std::shared_ptr<Transport>)> wrap;
};

// An HTTP/1.1 server. Each connection is one coroutine, on which the handler runs.
class HttpServer {
 public:
  // Binds "host:port" (port 0 picks a free one) and starts accepting. What `handler` uses must live
  // until the runtime has stopped or shutdown() has returned.
  static Result<std::unique_ptr<HttpServer>> listen(Runtime& runtime, std::string_view address,
                                                    HttpHandler handler,
                                                    HttpServerOptions options = {});
  virtual ~HttpServer() = default;

  // The bound "host:port".
  virtual const std::string& address() const = 0;
  virtual std::uint16_t port() const = 0;

  // The bytes of request bodies that the server holds now.
  virtual std::size_t heldBodyBytes() const = 0;

  // Stops accepting, closes idle connections and waits for the requests in flight. A WebSocket
  // counts as idle while its handler waits for a message.
  virtual awaitable<void> shutdown() = 0;
};

}  // namespace quillmesh::shared::net
