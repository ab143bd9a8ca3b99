// One accepted connection. Private to shared/net.
#pragma once

#include "shared/net/http_parser.h"
#include "shared/net/http_server.h"
#include "shared/net/response_writer.h"
#include "shared/net/websocket_accept.h"

namespace quillmesh::shared::net {

// Serves requests one after the other; it is itself the exchange of the current one. Used only on
// its transport's strand.
class HttpConnection final : public HttpExchange,
                             public std::enable_shared_from_this<HttpConnection> {
 public:
  // `handler`, `options` and `bodyBudget` must outlive run(). `departed` is called once, when the
  // coroutine of run() is destroyed, whether it ran or not.
  HttpConnection(std::shared_ptr<Transport> transport, const HttpHandler& handler,
                 const HttpServerOptions& options, BodyBudget& bodyBudget,
                 std::function<void()> departed);

  // Calls the connection's `departed` when destroyed, which may destroy the connection.
  class Departure {
   public:
    explicit Departure(HttpConnection& connection) : connection_(&connection) {}
    Departure(Departure&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    Departure& operator=(Departure&&) = delete;
    ~Departure() {
      if (connection_ != nullptr) connection_->depart();
    }

   private:
    HttpConnection* connection_;
  };

  // Returns when the connection has ended, and closes it. Whoever made the connection keeps it
  // alive until it departs: a connection is served by this coroutine alone, with no frame around it.
  awaitable<void> run(Departure departure);

  // Ends the connection now when it is idle, else after the current response.
  void drain();

  // Its transport's, which a server's connection never changes. Thread-safe.
  const asio::any_io_executor& strand() const { return transport_->strand(); }

  HttpRequest& request() override { return current_.request; }
  Headers& responseHeaders() override { return current_.headers; }
  void releaseBody() override;
  void respond(int status, std::string body) override;
  std::shared_ptr<ResponseStream> stream(
      int status, std::optional<std::uint64_t> contentLength = std::nullopt) override;
  awaitable<Result<std::shared_ptr<WebSocket>>> upgrade(WebSocketLimits limits) override;
  Event& clientGone() override;

 private:
  // The state of one request and its response.
  struct Current {
    HttpRequest request;
    BodyLease bodyLease;  // of request.body
    bool http10 = false;
    bool keepAlive = false;
    int status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<ResponseWriter> writer;
    bool upgraded = false;
    bool watching = false;
  };

  // Partial: the input holds a part of a request, which readRequest() finishes.
  enum class Arrival { Request, Refused, Closed, Partial };

  // The request that input_ holds whole, or Partial, with the deadline of its reading and, unless
  // Partial, of its response set.
  Arrival takeRequestInTime();
  // The request that input_ holds whole, or Partial.
  Arrival takeBufferedRequest();
  awaitable<Arrival> readRequest();
  // Checks a parsed head and makes it the current request; the arrival when it is refused.
  std::optional<Arrival> beginRequest(RequestParser& parser, const ErrorCode& error);
  Arrival finishRequest(RequestParser& parser, const ErrorCode& error);
  // Logs an exception of the handler, and answers with an error unless a stream has begun.
  void handlerFailed(const std::exception& thrown);
  // Ends a response that the handler left unsent, streamed or upgraded, and lingers when `lingers`;
  // true when the connection may go on.
  awaitable<bool> finishResponse(bool lingers);
  // Sends the response that respond() set, head and body, as far as the kernel takes it at once;
  // gives what is left to send.
  std::string sendPlainResponse();
  awaitable<void> linger();
  // Answers with an error envelope, and closes the connection after it.
  void refuse(int status, std::string_view message);
  void appendHead(std::string& out, std::string_view framing);
  void watchClient();
  void endExchange();
  void depart();

  const std::shared_ptr<Transport> transport_;
  const HttpHandler& handler_;
  const HttpServerOptions& options_;
  BodyBudget& bodyBudget_;
  Watchdog watchdog_;
  InputBuffer input_;
  std::unique_ptr<RequestParser> unfinished_;  // of a request that came in pieces
  Current current_;
  std::shared_ptr<AcceptedWebSocket> webSocket_;
  Event clientGone_;
  bool idle_ = false;
  bool draining_ = false;
  std::function<void()> departed_;
};

}  // namespace quillmesh::shared::net
