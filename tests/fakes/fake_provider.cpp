#include "fakes/fake_provider.h"

#include "shared/args.h"
#include "shared/net/json_response.h"
#include "shared/targets.h"

namespace quillmesh::test {
namespace {

using shared::awaitable;
using Answer = FakeProvider::Answer;
using Call = FakeProvider::Call;

Answer peerAgentAnswer(const Call& call) {
  if (!shared::isSessionTurnMethod(call.method)) return {};
  return {.result = {{"success", true}, {"output", "pong"}}};
}

Answer codexTurn(const Call& call) {
  if (call.connection == 0) return {.result = {{"output", "pong"}}};
  const Json item = {{"type", "agentMessage"}, {"text", "pong"}};
  const Json done = {{"id", "codex-turn"}, {"status", "completed"}};
  return {.result = {{"turn", {{"id", "codex-turn"}, {"status", "inProgress"}}}},
          .after = {notification("item/completed", {{"item", item}}),
                    notification("turn/completed", {{"turn", done}})}};
}

FakeProvider::Script codexScript() {
  return [threads = std::make_shared<std::atomic<int>>()](const Call& call) -> Answer {
    const bool initialize = call.method == "initialize";
    if (call.connection != 0 && initialize != (call.position == 0)) {
      return {.error = {{"message", initialize ? "Already initialized" : "Not initialized"}}};
    }
    if (call.method == "thread/start") {
      return {.result = {{"thread", {{"id", fmt::format("codex-thread-{}", ++*threads)}}}}};
    }
    return call.method == "turn/start" ? codexTurn(call) : Answer();
  };
}

}  // namespace

Json notification(std::string_view method, Json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Json turnOn(std::string_view provider, std::string_view more) {
  Json params = {
      {"sessionId", "s"},
      {"taskPrompt", "ping"},
      {"routing", {{"explicitExecutionTarget", "singleAgent"}, {"explicitProviderId", provider}}}};
  params.update(json(more));
  return params;
}

FakeProvider::FakeProvider(Script fallback, Options options)
    : fallback_(std::move(fallback)),
      record_(options.record),
      server_([this](shared::HttpExchange& exchange) { return serve(exchange); },
              std::move(options.server)) {}

void FakeProvider::on(std::string method, Script script) {
  const std::lock_guard lock(mu_);
  scripts_[std::move(method)] = std::move(script);
}

void FakeProvider::on(std::string method, Answer answer) {
  on(std::move(method), [answer = std::move(answer)](const Call&) { return answer; });
}

std::vector<std::string> FakeProvider::methods() const {
  std::vector<std::string> names;
  for (const Call& call : calls_.all()) names.push_back(call.method);
  return names;
}

Answer FakeProvider::answerTo(std::string_view request, Call call) {
  Json decoded = json(request);
  call.id = decoded["id"];
  call.method = shared::StringArg(decoded, "method");
  call.params = std::move(decoded["params"]);
  if (record_) calls_.add(call);

  std::unique_lock lock(mu_);
  const auto found = scripts_.find(call.method);
  const Script script = found == scripts_.end() ? fallback_ : found->second;
  lock.unlock();

  Answer answer = script(call);
  if (!answer.raw) {
    Json reply = {{"jsonrpc", "2.0"}, {"id", call.id}};
    if (answer.error.is_null()) {
      reply["result"] = std::move(answer.result);
    } else {
      reply["error"] = answer.error;
    }
    answer.raw = shared::writeJson(reply);
  }
  return answer;
}

awaitable<void> FakeProvider::serve(shared::HttpExchange& exchange) {
  const shared::HttpRequest& request = exchange.request();
  if (request.path == "/acp") co_return co_await serveSocket(exchange);
  if (request.path != "/acp/rpc") co_return exchange.respond(404, "404 page not found\n");

  Answer answer = answerTo(request.body, {.headers = request.headers});
  if (answer.held) co_await released_.wait();
  if (answer.hangUp) co_return exchange.stream(200)->abort();
  shared::writeJsonResponse(exchange, answer.status, std::move(*answer.raw));
}

awaitable<void> FakeProvider::serveSocket(shared::HttpExchange& exchange) {
  Call next{.headers = exchange.request().headers, .connection = ++connections_};
  const auto upgraded = co_await exchange.upgrade();
  if (!upgraded) co_return;
  shared::WebSocket& socket = **upgraded;
  for (;; ++next.position) {
    const auto request = co_await socket.readMessage();
    if (!request) co_return;
    Answer answer = answerTo(*request, next);
    co_await sendFrames(socket, answer.before);
    if (answer.held) co_await released_.wait();
    if (answer.hangUp) co_return socket.abort();
    socket.send(std::move(*answer.raw));
    co_await sendFrames(socket, answer.after);
  }
}

awaitable<void> FakeProvider::sendFrames(shared::WebSocket& socket,
                                         const std::vector<Json>& frames) {
  for (const Json& frame : frames) {
    socket.send(shared::writeJson(frame));
    if (!frame.contains("id") || !frame.contains("method")) continue;
    const auto response = co_await socket.readMessage();
    if (response) responses_.add(json(*response));
  }
}

FakePeerAgent::FakePeerAgent(Options options) : FakeProvider(peerAgentAnswer, std::move(options)) {}

FakeCodexAppServer::FakeCodexAppServer(Options options)
    : FakeProvider(codexScript(), std::move(options)) {}

}  // namespace quillmesh::test
