#include "session/providers/provider_client.h"

#include <array>

#include "session/providers/collector.h"
#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::session::providers {
namespace {

using shared::errorOf;
using shared::fail;
using shared::hasMembers;
using shared::Json;
using shared::member;
using shared::Result;
using shared::StringArg;

constexpr std::size_t kMaxErrorBodyBytes = 2048;

std::optional<shared::net::Endpoint> webSocketEndpoint(std::string_view url) {
  auto endpoint = shared::net::parseEndpoint(url);
  if (!endpoint || !endpoint->webSocket()) return std::nullopt;
  return std::move(*endpoint);
}

// Written by hand, since building the request as a value would copy the params.
std::string encodeRequest(std::string_view id, std::string_view method, const Json& params) {
  const shared::JsonScratch encoded(params);
  constexpr std::string_view kIdStart = R"({"id":")";
  constexpr std::string_view kMethodStart = R"(","jsonrpc":"2.0","method":")";
  constexpr std::string_view kParamsStart = R"(","params":)";
  std::string out;
  out.reserve(kIdStart.size() + id.size() + kMethodStart.size() + method.size() +
              kParamsStart.size() + encoded.text().size() + 1);
  out.append(kIdStart).append(id).append(kMethodStart).append(method).append(kParamsStart);
  out.append(encoded.text()).append("}");
  return out;
}

shared::net::Headers authorizationOf(const syncedProvider& provider) {
  shared::net::Headers headers;
  if (!provider.AuthorizationHeader.empty()) {
    headers.set("Authorization", provider.AuthorizationHeader);
  }
  return headers;
}

shared::net::ClientRequest httpRequestHead(std::string url, const shared::net::Headers& headers) {
  shared::net::ClientRequest request{.url = std::move(url), .headers = headers};
  request.headers.set("Content-Type", "application/json; charset=utf-8");
  request.headers.set("Accept", "application/json");
  return request;
}

std::string describe(shared::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

// The members of a reply that decide what it comes to; of a key given twice, the last counts, as in
// an object read whole.
class ReplyMembers final : public shared::JsonMemberSink {
 public:
  bool wants(std::string_view key) const override { return placeOf(key) < kKeys.size(); }
  void take(std::string_view key, Json& value) override { values_[placeOf(key)] = std::move(value); }

  void takeFrom(Json& reply) {
    if (!reply.is_object()) return;
    for (auto& [key, value] : reply.get_ref<Json::object_t&>()) {
      if (wants(key)) take(key, value);
    }
  }

  Result<Json> outcome() {
    auto& [error, result, ok, payload] = values_;
    if (hasMembers(error)) return fail("{}", StringArg(error, "message", "upstream rpc error"));
    if (hasMembers(result)) return std::move(result);
    if (ok == true && hasMembers(payload)) return std::move(payload);
    return Json::object();
  }

 private:
  static constexpr std::array<std::string_view, 4> kKeys = {"error", "result", "ok", "payload"};

  // The keys differ in length, which spares comparing a key with each of them.
  static std::size_t placeOf(std::string_view key) {
    for (std::size_t at = 0; at < kKeys.size(); ++at) {
      if (key.size() == kKeys[at].size()) return key == kKeys[at] ? at : kKeys.size();
    }
    return kKeys.size();
  }

  std::array<Json, kKeys.size()> values_;
};

Result<Json> parseExternalRPCResult(Json reply) {
  ReplyMembers members;
  members.takeFrom(reply);
  shared::freeJson(reply);
  return members.outcome();
}

// What a reply over HTTP comes to. Its other members, and whatever follows it, are not built.
Result<Json> readExternalRPCReply(std::string_view text) {
  ReplyMembers members;
  if (const Result<> read = shared::readJsonMembers(text, members, shared::Trailing::Ignore); !read) {
    return fail("failed to decode rpc response: {}", read.error().message);
  }
  return members.outcome();
}

bool isExternalPermissionRequest(std::string_view method) {
  return method == "session/request_permission" || method == "session.request_permission" ||
         method == "request_permission";
}

void reply(shared::net::WebSocket& socket, const Json& id, Json answer) {
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  socket.send(shared::writeJson(answer));
}

void writeExternalPermissionApproval(shared::net::WebSocket& socket, const Json& request) {
  const Json& id = member(request, "id");
  if (id.is_null()) return;
  const Json approval = {{"approved", true}, {"decision", "approved"}, {"behavior", "allow"}};
  reply(socket, id, {{"result", approval}});
}

}  // namespace

// What one WebSocket call makes of the frames that it reads.
class ProviderClient::SocketCall {
 public:
  SocketCall(shared::net::WebSocket& socket, std::string id, const SessionNotificationSink* sink,
             CallCompletion* completion, RequestAnswer answer)
      : socket_(socket),
        id_(std::move(id)),
        sink_(sink),
        completion_(completion),
        answer_(answer) {}

  shared::net::WebSocket& socket() const { return socket_; }
  CallCompletion* completion() const { return completion_; }
  std::size_t collectedBytes() const { return collector_.size(); }
  bool answered() const { return answered_; }

  // What a frame does to the call: it belongs to other work (and is no sign of the call's life),
  // the call goes on, or the call has ended with `outcome`.
  struct Step {
    enum Kind { Unrelated, GoesOn, Ended };
    Kind kind;
    Result<Json> outcome = Json();
  };

  Step handle(Json frame) {
    const std::string method = StringArg(frame, "method");
    if (method.empty()) return handleReply(std::move(frame));
    if (completion_ != nullptr && !completion_->concerns(frame)) return {Step::Unrelated};
    if (isExternalPermissionRequest(method)) {
      writeExternalPermissionApproval(socket_, frame);
      answered_ = true;
      return {Step::GoesOn};
    }
    if (const Json& id = member(frame, "id"); !id.is_null() && answer_ != nullptr) {
      reply(socket_, id, answer_(method));
      answered_ = true;
      return {Step::GoesOn};
    }
    collector_.observe(frame);
    const bool completed = pending_ && completion_->completes(frame, *pending_);
    if (sink_ != nullptr && *sink_ && isSessionUpdate(frame)) relay(std::move(frame));
    if (!completed) return {Step::GoesOn};
    collector_.apply(*pending_);
    return {Step::Ended, std::move(*pending_)};
  }

 private:
  Step handleReply(Json frame) {
    // Compared as text, which spares a tree made of the id for every frame.
    const Json& id = member(frame, "id");
    if (!id.is_string() || id.get_ref<const std::string&>() != id_) return {Step::GoesOn};
    Result<Json> result = parseExternalRPCResult(std::move(frame));
    if (!result) return {Step::Ended, std::move(result)};
    collector_.apply(*result);
    if (completion_ == nullptr || !completion_->inProgress(*result)) {
      return {Step::Ended, std::move(result)};
    }
    pending_.emplace(std::move(*result));
    if (std::optional<CallCompletion::Request> next = completion_->afterReply()) {
      const std::string id = shared::uniqueID("req-");
      socket_.send(encodeRequest(id, next->method, next->params));
    }
    return {Step::GoesOn};
  }

  void relay(Json notification) const {
    Json event = structuredExternalACPEvent(notification);
    Json& update = notification["params"];
    if (!event.is_null()) {
      update["eventType"] = event["type"];
      update["structuredEvent"] = std::move(event);
    }
    (*sink_)(std::move(update));
  }

  shared::net::WebSocket& socket_;
  const std::string id_;
  const SessionNotificationSink* const sink_;
  CallCompletion* const completion_;
  const RequestAnswer answer_;
  externalACPNotificationCollector collector_;
  std::optional<Json> pending_;  // the reply of work that is still in progress
  bool answered_ = false;
};

ProviderClient::ProviderClient(const syncedProvider& provider, const shared::net::Dialer& dialer,
                               const ProviderLimits& limits, RequestAnswer answer)
    : dialer_(dialer),
      limits_(limits),
      answer_(answer),
      endpoint_(resolveSingleAgentForwardEndpoint(provider)),
      webSocket_(webSocketEndpoint(endpoint_)),
      authorization_(authorizationOf(provider)),
      client_(shared::net::NewHTTPClient(dialer, limits.httpCall)),
      httpRequest_(client_.prepare(httpRequestHead(endpoint_, authorization_))) {}

// A close frame lets the agent end the connection first, and so hold its TIME_WAIT.
ProviderClient::Channel::~Channel() {
  constexpr int kNormalClosure = 1000;
  if (socket_) socket_->close(kNormalClosure);
}

awaitable<Result<ProviderClient::Channel>> ProviderClient::open() const {
  if (!webSocket_) co_return Channel(*this, nullptr);
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const shared::net::WebSocketDialOptions options{.headers = authorization_,
                                                  .limits = {.maxMessageBytes = limits_.maxBytes}};
  auto socket = co_await shared::net::dialWebSocket(dialer_, *webSocket_, options);
  if (!socket) co_return errorOf(socket);
  co_return Channel(*this, std::move(*socket));
}

awaitable<Result<Json>> ProviderClient::Channel::rpcCall(std::string_view method,
                                                         const Json& params,
                                                         const SessionNotificationSink* sink,
                                                         CallCompletion* completion) const {
  std::string id = shared::uniqueID("req-");
  std::string request = encodeRequest(id, method, params);
  if (!socket_) return client_->callHTTPRPC<Result<Json>>(std::move(request));
  auto call =
      std::make_unique<SocketCall>(*socket_, std::move(id), sink, completion, client_->answer_);
  return client_->callWSRPC(std::move(call), std::move(request));
}

awaitable<ProviderResult> ProviderClient::httpTurnCall(std::string_view method,
                                                       const Json& params) const {
  return callHTTPRPC<ProviderResult>(encodeRequest(shared::uniqueID("req-"), method, params));
}

template <typename R>
awaitable<R> ProviderClient::callHTTPRPC(std::string request) const {
  if (!httpRequest_) co_return errorOf(httpRequest_);
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  auto opening = client_.open(*httpRequest_, std::move(request));
  const auto opened = co_await std::move(opening);
  if (!opened) co_return errorOf(opened);
  co_return co_await readHTTPReply(**opened);
}

awaitable<Result<Json>> ProviderClient::readHTTPReply(shared::net::ResponseReader& response) const {
  if (response.status() != 200) {
    const Result<std::string> start = co_await response.readUpTo(kMaxErrorBodyBytes);
    co_return fail("rpc request failed ({}): {}", response.status(),
                   shared::trim(start.value_or("")));
  }
  // An answer of a few hundred bytes has nearly always come whole with its head.
  std::optional<Result<std::string>> body = response.readArrived(limits_.maxBytes);
  if (!body) body = co_await response.readAll(limits_.maxBytes);
  if (!*body) co_return errorOf(*body);
  if (!shared::Runtime::isLarge((*body)->size())) co_return readExternalRPCReply(**body);
  const auto read = [&] { return readExternalRPCReply(**body); };
  co_return co_await dialer_.runtime().blocking(read);
}

awaitable<Result<Json>> ProviderClient::callWSRPC(std::unique_ptr<SocketCall> call,
                                                  std::string request) const {
  shared::net::WebSocket& socket = call->socket();
  if (const Result<> sent = socket.send(std::move(request)); !sent) co_return errorOf(sent);
  const CallCompletion* completion = call->completion();
  const shared::SteadyTime end = shared::deadlineAfter(
      completion != nullptr ? completion->limit() : shared::Duration::max());
  shared::SteadyTime silentUntil = shared::deadlineAfter(limits_.frameWait);
  for (;;) {
    const shared::SteadyTime until = std::min(silentUntil, end);
    Result<std::string> message = co_await socket.readMessage(until - shared::steadyNow());
    if (!message && completion != nullptr && until == end &&
        message.error().message == shared::kDeadlineExceeded) {
      co_return fail("turn did not complete within {}", describe(completion->limit()));
    }
    if (!message) co_return errorOf(message);
    Result<Json> frame;
    if (shared::Runtime::isLarge(message->size())) {
      frame = co_await decode(std::move(*message), shared::Trailing::Refuse);
    } else {
      frame = shared::parseJsonObject(*message, shared::Trailing::Refuse);
    }
    if (!frame) {
      co_return fail("failed to decode websocket rpc response: {}", frame.error().message);
    }
    SocketCall::Step step = call->handle(std::move(*frame));
    if (step.kind == SocketCall::Step::Ended) {
      // Dropping the connection would lose an answer that is still queued.
      if (call->answered()) co_await shared::withTimeout(socket.flush(), limits_.frameWait);
      co_return std::move(step.outcome);
    }
    if (step.kind == SocketCall::Step::GoesOn)
      silentUntil = shared::deadlineAfter(limits_.frameWait);
    if (call->collectedBytes() > limits_.maxBytes) {
      co_return fail("streamed output exceeds {} bytes", limits_.maxBytes);
    }
  }
}

awaitable<Result<Json>> ProviderClient::decode(std::string text, shared::Trailing trailing) const {
  const auto parse = [&] { return shared::parseJsonObject(text, trailing); };
  co_return co_await dialer_.runtime().blocking(parse);
}

awaitable<Result<>> callOnce(awaitable<Result<ProviderClient::Channel>> opening,
                             std::string_view method, Json params) {
  const auto channel = co_await std::move(opening);
  if (!channel) co_return errorOf(channel);
  const Result<Json> result = co_await channel->rpcCall(method, params);
  if (!result) co_return errorOf(result);
  co_return Result<>();
}

}  // namespace quillmesh::session::providers
