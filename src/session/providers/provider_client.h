// JSON-RPC calls to one provider, over HTTP or WebSocket. Both kinds of adapter are built on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/providers/provider.h"
#include "shared/net/http_client.h"
#include "shared/net/websocket.h"

namespace quillmesh::session::providers {

// Keeps a WebSocket call open beyond its reply, for a provider that answers before its work is
// done. Serves one call.
class CallCompletion {
 public:
  // A request to make on the call's connection, whose answer nobody awaits.
  struct Request {
    std::string method;
    shared::Json params;
  };

  virtual ~CallCompletion() = default;

  // Whether the reply's result leaves the work in progress, so that the call waits on.
  virtual bool inProgress(const shared::Json& result) = 0;
  // A request to make as soon as the wait has begun, if any.
  virtual std::optional<Request> afterReply() { return std::nullopt; }
  // Whether a notification belongs to the work. Others are skipped and do not count as a sign of
  // life.
  virtual bool concerns(const shared::Json& notification) const = 0;
  // Whether `notification` ends the wait; it may then update the pending result.
  virtual bool completes(const shared::Json& notification, shared::Json& pending) = 0;
  // Bounds the whole call, beside the wait for each message.
  virtual shared::Duration limit() const = 0;
};

// The answer to a request that a provider makes over WebSocket, a frame with a method and an id:
// the reply's `result` or `error` member. Peer agents answer only permission requests, which every
// provider may make, and take any other request for a notification.
using RequestAnswer = shared::Json (*)(std::string_view method);

// Thread-safe; must outlive its channels.
class ProviderClient {
 public:
  // The calls of one operation, made one after the other. Over WebSocket they share a connection,
  // which is dropped with the channel; over HTTP each is a POST of its own.
  class Channel {
   public:
    Channel(Channel&&) = default;
    // Closes the WebSocket, if any, without waiting for the peer.
    ~Channel();

    bool webSocket() const { return socket_ != nullptr; }

    // The result object of the call, or its error. Over WebSocket, the provider's requests are
    // answered at once, session updates go to `sink`, and what they said is merged into the
    // result; over HTTP `sink` and `completion` play no part. `params` is encoded before this
    // returns; `completion` must outlive the call.
    awaitable<shared::Result<shared::Json>> rpcCall(
        std::string_view method, const shared::Json& params,
        const SessionNotificationSink* sink = nullptr, CallCompletion* completion = nullptr) const;

   private:
    friend class ProviderClient;
    Channel(const ProviderClient& client, std::shared_ptr<shared::net::WebSocket> socket)
        : client_(&client), socket_(std::move(socket)) {}

    const ProviderClient* client_;
    std::shared_ptr<shared::net::WebSocket> socket_;
  };

  // `answer` may be null.
  ProviderClient(const syncedProvider& provider, const shared::net::Dialer& dialer,
                 const ProviderLimits& limits, RequestAnswer answer = nullptr);

  // Dials when the endpoint is a WebSocket.
  awaitable<shared::Result<Channel>> open() const;
  // The channel of an endpoint that is no WebSocket, which has nothing to open.
  Channel httpChannel() const { return Channel(*this, nullptr); }
  // rpcCall() on that channel, with its error as a provider's: spares a turn the coroutine that
  // would convert it.
  awaitable<ProviderResult> httpTurnCall(std::string_view method, const shared::Json& params) const;

  bool webSocket() const { return webSocket_.has_value(); }
  const ProviderLimits& limits() const { return limits_; }

 private:
  class SocketCall;

  // `R` is shared::Result<shared::Json> or ProviderResult.
  template <typename R>
  awaitable<R> callHTTPRPC(std::string request) const;
  // Apart from callHTTPRPC, whose frame waits for the answer and so holds only what the wait needs.
  awaitable<shared::Result<shared::Json>> readHTTPReply(shared::net::ResponseReader& response) const;
  awaitable<shared::Result<shared::Json>> callWSRPC(std::unique_ptr<SocketCall> call,
                                                    std::string request) const;
  // Off the I/O threads, for a text that Runtime::isLarge() finds too large to parse there.
  awaitable<shared::Result<shared::Json>> decode(std::string text, shared::Trailing trailing) const;

  const shared::net::Dialer& dialer_;
  const ProviderLimits limits_;
  const RequestAnswer answer_;
  const std::string endpoint_;
  const std::optional<shared::net::Endpoint> webSocket_;  // the endpoint, when it is a WebSocket
  const shared::net::Headers authorization_;
  const shared::net::HttpClient client_;
  // All of an HTTP call but its body; the error of every call when the endpoint is no HTTP URL.
  const shared::Result<shared::net::PreparedRequest> httpRequest_;
};

// Makes one call, of which only the success matters, on the channel that `opening` gives.
awaitable<shared::Result<>> callOnce(awaitable<shared::Result<ProviderClient::Channel>> opening,
                                     std::string_view method, shared::Json params);

}  // namespace quillmesh::session::providers
