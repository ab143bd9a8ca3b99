/*
 * Answers JSON-RPC calls that come as HTTP bodies or WebSocket messages through one shared path:
 * answerTo() decodes and records the call, runs the script of its method or else the fallback, and
 * leaves the reply's text in `raw` for the transport to send. Only a WebSocket also carries frames
 * around the reply and work beside it. The Codex fallback builds its frames with the small helpers
 * below and keeps a State shared by its connections, through which an interrupt wakes the turn
 * that it names.
 */
#include "fakes/fake_provider.h"

#include <regex>

#include "shared/args.h"
#include "shared/net/json_response.h"
#include "shared/targets.h"

namespace quillmesh::test {
namespace {

using shared::awaitable;
using Answer = FakeProvider::Answer;
using Call = FakeProvider::Call;

// Takes both parameters by value, so that they live in this coroutine's frame: `work` may be a
// lambda whose captures are still used after it suspends, and the socket must outlast the loop
// that spawned this.
awaitable<void> runBeside(std::function<awaitable<void>(shared::net::WebSocket&)> work,
                          std::shared_ptr<shared::net::WebSocket> socket) {
  co_await work(*socket);
}

Answer peerAgentAnswer(const Call& call) {
  if (!shared::isSessionTurnMethod(call.method)) return {};
  return {.result = {{"success", true}, {"output", "pong"}}};
}

// The answer that a prompt asks for, like the fake model of the real peers.
std::string answerOf(const std::string& prompt) {
  // The group keeps the quotes and escapes, so that the match can be parsed as a JSON string:
  // qm-reply:"a\"b" gives a"b. A literal that is not valid JSON falls back to "pong".
  static const std::regex kReply(R"(qm-reply:("(?:[^"\\]|\\.)*"))");
  std::smatch literal;
  if (!std::regex_search(prompt, literal, kReply)) return "pong";
  const auto text = shared::parseJson(literal[1].str());
  return text && text->is_string() ? text->get<std::string>() : "pong";
}

// Pieces of three bytes, cut inside words and lines as the real model streams them, but never
// inside a character.
std::vector<std::string> piecesOf(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    // A UTF-8 continuation byte has 10 as its top bits, so the piece grows until the next byte
    // starts a character. "pong" gives "pon" and "g"; "ab€", two bytes and then three, goes out as
    // one piece of five.
    std::size_t size = std::min<std::size_t>(3, text.size());
    while (size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) ++size;
    pieces.emplace_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return pieces;
}

Json turnObject(std::string_view id, std::string_view status, Json items = Json::array()) {
  return {{"id", id}, {"items", std::move(items)}, {"status", status}, {"error", nullptr}};
}

// Adds the two ids that tie a frame to its turn, replacing keys of the same names in `more`.
Json onTurn(std::string_view thread, std::string_view turn, Json more = Json::object()) {
  more["threadId"] = thread;
  more["turnId"] = turn;
  return more;
}

Json userMessage(std::string_view turn, std::string_view prompt) {
  return {{"type", "userMessage"},
          {"id", fmt::format("user-{}", turn)},
          {"content", Json::array({{{"type", "text"}, {"text", prompt}, {"text_elements", Json::array()}}})}};
}

// The item id is derived from the turn and must stay the same as the itemId in delta(), which is
// how a client joins the pieces to their message.
Json agentMessage(std::string_view turn, std::string_view text) {
  return {{"type", "agentMessage"}, {"id", fmt::format("msg_{}", turn)}, {"text", text},
          {"phase", nullptr}};
}

// The frames from the turn's start to its first piece of text.
std::vector<Json> turnOpening(std::string_view thread, std::string_view turn,
                              std::string_view prompt) {
  // The prompt's item starts and completes at once with the same content. The agent's item only
  // starts, with empty text; turnFrames() completes it, while an interrupted turn leaves it open.
  const Json echo = {{"item", userMessage(turn, prompt)}};
  return {notification("turn/started",
                       {{"threadId", thread}, {"turn", turnObject(turn, "inProgress")}}),
          notification("item/started", onTurn(thread, turn, echo)),
          notification("item/completed", onTurn(thread, turn, echo)),
          notification("item/started",
                       onTurn(thread, turn, {{"item", agentMessage(turn, "")}}))};
}

Json delta(std::string_view thread, std::string_view turn, std::string_view piece) {
  return notification("item/agentMessage/delta",
                      onTurn(thread, turn,
                             {{"itemId", fmt::format("msg_{}", turn)}, {"delta", piece}}));
}

Json approvalRequest(std::string_view thread, std::string_view turn) {
  Json request = notification(
      "item/commandExecution/requestApproval",
      onTurn(thread, turn,
             {{"itemId", "call-1"},
              {"reason", "the model wants to touch a file"},
              {"command", "/bin/bash -lc 'touch /tmp/approved'"},
              {"availableDecisions", Json::array({"accept", "cancel"})}}));
  // The id makes a request of the notification, and sendFrames() then waits for the client's
  // response before it sends the next frame.
  request["id"] = 0;
  return request;
}

}  // namespace

// Held jointly by the script and the server object. Calls on different connections may use it at
// the same time, hence the atomic counters and the lock. The counters are incremented before use,
// so ids start at 1.
struct FakeCodexAppServer::State {
  std::atomic<int> threads = 0;
  std::atomic<int> turns = 0;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<shared::Event>> held;  // interrupts by turn; guarded by mu
};

namespace {

using State = FakeCodexAppServer::State;

Answer codexTurn(State& state, const Call& call) {
  const std::string thread = shared::StringArg(call.params, "threadId");
  const std::string prompt = shared::StringArg(shared::ListArg(call.params, "input")[0], "text");
  const std::string answer = answerOf(prompt);
  // No frames can follow a reply over HTTP, so the answer itself is the result and no turn id is
  // used up.
  if (call.connection == 0) return {.result = {{"output", answer}}};

  const std::string turn = fmt::format("codex-turn-{}", ++state.turns);
  Answer reply{.result = {{"turn", turnObject(turn, "inProgress")}}};
  // Being first in `after`, the approval holds back even "turn/started" until the client responds.
  // The response is only recorded: the turn goes on in the same way whatever was decided.
  if (prompt.contains("APPROVEPLEASE")) reply.after.push_back(approvalRequest(thread, turn));
  if (!prompt.contains("SLOWPLEASE")) {
    std::ranges::move(FakeCodexAppServer::turnFrames(thread, turn, prompt, answer),
                      std::back_inserter(reply.after));
    return reply;
  }
  std::ranges::move(turnOpening(thread, turn, prompt), std::back_inserter(reply.after));
  for (const std::string_view piece : {"slow ", "rep"}) {
    reply.after.push_back(delta(thread, turn, piece));
  }
  auto interrupted = std::make_shared<shared::Event>();
  {
    // Registered before the reply leaves, because the reply tells the client the turn's id and an
    // interrupt may follow at once.
    const std::lock_guard lock(state.mu);
    state.held[turn] = interrupted;
  }
  const Json done = notification(
      "turn/completed", {{"threadId", thread}, {"turn", turnObject(turn, "interrupted")}});
  // The wait runs beside the connection and not in the reading loop, which has to stay free to
  // read the interrupt from the same socket. The captured pointer keeps the event alive meanwhile.
  reply.then = [interrupted, done](shared::net::WebSocket& socket) -> awaitable<void> {
    co_await interrupted->wait();
    socket.send(shared::writeJson(done));
  };
  return reply;
}

Answer codexInterrupt(State& state, const Call& call) {
  const std::string turn = shared::StringArg(call.params, "turnId");
  if (turn.empty()) {
    return {.error = {{"code", -32600}, {"message", "Invalid request: missing field `turnId`"}}};
  }
  const std::lock_guard lock(state.mu);
  // Only wakes the waiting turn, which sends its own "turn/completed". A turn that is not held
  // gets the same empty result.
  if (const auto found = state.held.find(turn); found != state.held.end()) found->second->set();
  return {};
}

FakeProvider::Script codexScript(std::shared_ptr<State> state) {
  return [state](const Call& call) -> Answer {
    const bool initialize = call.method == "initialize";
    // On a WebSocket "initialize" must be the first call and no other: "turn/start" at position 0
    // is refused as not initialized, "initialize" at position 2 as already initialized. HTTP calls
    // all have position 0 and are exempt.
    if (call.connection != 0 && initialize != (call.position == 0)) {
      return {.error = {{"code", -32600},
                        {"message", initialize ? "Already initialized" : "Not initialized"}}};
    }
    if (call.method == "thread/start") {
      return {.result = {{"thread", {{"id", fmt::format("codex-thread-{}", ++state->threads)}}}}};
    }
    if (call.method == "thread/resume") {
      Answer resumed{.result = {{"thread", {{"id", shared::StringArg(call.params, "threadId")}}}}};
      // Anything but a plain true brings the notice, which goes out ahead of the reply and only on
      // a WebSocket.
      if (shared::member(call.params, "excludeTurns") != true) {
        resumed.before.push_back(notification(
            "deprecationNotice",
            {{"summary", "Full-history hydration is deprecated for paginated threads; use "
                         "`excludeTurns: true`"}}));
      }
      return resumed;
    }
    if (call.method == "turn/start") return codexTurn(*state, call);
    if (call.method == "turn/interrupt") return codexInterrupt(*state, call);
    // "initialize" ends here too, with an empty result like any method not named above.
    return {};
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
  // Replaces whole top-level keys without merging inside them: a "routing" in `more` must name the
  // provider again.
  params.update(json(more));
  return params;
}

// The server is the last member, so it is built after all that serve() uses and destroyed before
// it.
FakeProvider::FakeProvider(Script fallback, Options options)
    : fallback_(std::move(fallback)),
      record_(options.record),
      server_([this](shared::net::HttpExchange& exchange) { return serve(exchange); },
              std::move(options.server)) {}

void FakeProvider::on(std::string method, Script script) {
  const std::lock_guard lock(mu_);
  scripts_[std::move(method)] = std::move(script);
}

void FakeProvider::on(std::string method, Answer answer) {
  on(std::move(method), [answer = std::move(answer)](const Call&) { return answer; });
}

void FakeProvider::reset(const std::string& method) {
  const std::lock_guard lock(mu_);
  scripts_.erase(method);
}

std::vector<std::string> FakeProvider::methods() const {
  std::vector<std::string> names;
  for (const Call& call : calls_.all()) names.push_back(call.method);
  return names;
}

Answer FakeProvider::answerTo(std::string_view request, Call call) {
  Json decoded = json(request);
  // A key missing from the request reads as null here, so a call without an id is answered with a
  // null id.
  call.id = decoded["id"];
  call.method = shared::StringArg(decoded, "method");
  call.params = std::move(decoded["params"]);
  // Recorded before the script runs, so a test can see a call whose reply is still held.
  if (record_) calls_.add(call);

  // The script is copied so that it runs without the lock and may itself call on() or reset().
  std::unique_lock lock(mu_);
  const auto found = scripts_.find(call.method);
  const Script script = found == scripts_.end() ? fallback_ : found->second;
  lock.unlock();

  Answer answer = script(call);
  // A script that sets `raw` decides the whole text, and its result and error are ignored.
  // Otherwise the reply has either a result or an error, not both.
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

awaitable<void> FakeProvider::serve(shared::net::HttpExchange& exchange) {
  const shared::net::HttpRequest& request = exchange.request();
  if (request.path == "/acp") co_return co_await serveSocket(exchange);
  if (request.path != "/acp/rpc") co_return exchange.respond(404, "404 page not found\n");

  // The connection and position stay 0, which marks the call as HTTP. The answer's `before`,
  // `after` and `then` are not used on this path.
  Answer answer = answerTo(request.body, {.headers = request.headers});
  if (answer.held) co_await released_.wait();
  // Starts a response only to break it off, so the client meets a broken connection and not an
  // error status.
  if (answer.hangUp) co_return exchange.stream(200)->abort();
  shared::net::writeJsonResponse(exchange, answer.status, std::move(*answer.raw));
}

awaitable<void> FakeProvider::serveSocket(shared::net::HttpExchange& exchange) {
  // Incremented before use, because 0 stands for HTTP. An upgrade that fails has used up its
  // number as well.
  Call next{.headers = exchange.request().headers, .connection = ++connections_};
  const auto upgraded = co_await exchange.upgrade();
  if (!upgraded) co_return;
  shared::net::WebSocket& socket = **upgraded;
  for (;; ++next.position) {
    const auto request = co_await socket.readMessage();
    if (!request) co_return;
    // Passes a copy of `next`, which keeps the headers and the connection's number for the
    // following calls. Calls are taken one by one: while a reply is held, nothing more is read
    // from this socket.
    Answer answer = answerTo(*request, next);
    co_await sendFrames(socket, answer.before);
    if (answer.held) co_await released_.wait();
    if (answer.hangUp) co_return socket.abort();
    socket.send(std::move(*answer.raw));
    co_await sendFrames(socket, answer.after);
    if (answer.then) server_.runtime().spawn("beside", runBeside(std::move(answer.then), *upgraded));
  }
}

awaitable<void> FakeProvider::sendFrames(shared::net::WebSocket& socket,
                                         const std::vector<Json>& frames) {
  for (const Json& frame : frames) {
    socket.send(shared::writeJson(frame));
    if (!frame.contains("id") || !frame.contains("method")) continue;
    // The next message is taken for the response whatever it holds. It is not recorded as a call
    // and does not advance the position.
    const auto response = co_await socket.readMessage();
    if (response) responses_.add(json(*response));
  }
}

FakePeerAgent::FakePeerAgent(Options options) : FakeProvider(peerAgentAnswer, std::move(options)) {}

std::vector<Json> FakeCodexAppServer::turnFrames(std::string_view thread, std::string_view turn,
                                                 std::string_view prompt,
                                                 std::string_view answer) {
  std::vector<Json> frames = turnOpening(thread, turn, prompt);
  for (const std::string& piece : piecesOf(answer)) frames.push_back(delta(thread, turn, piece));
  // One object serves both the completed item and the completed turn, so their ids and texts
  // agree. For "pong" the list has eight frames: four to open, two pieces and these two.
  const Json message = agentMessage(turn, answer);
  frames.push_back(notification("item/completed", onTurn(thread, turn, {{"item", message}})));
  frames.push_back(notification(
      "turn/completed",
      {{"threadId", thread}, {"turn", turnObject(turn, "completed", Json::array({message}))}}));
  return frames;
}

FakeCodexAppServer::FakeCodexAppServer(Options options)
    : FakeCodexAppServer(std::make_shared<State>(), std::move(options)) {}

// The base is initialized before state_, so the script copies the pointer before it is moved from.
FakeCodexAppServer::FakeCodexAppServer(std::shared_ptr<State> state, Options options)
    : FakeProvider(codexScript(state), std::move(options)), state_(std::move(state)) {}

}  // namespace quillmesh::test
