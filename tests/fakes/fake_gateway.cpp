/*
 * Plays the gateway's side of the WebSocket protocol for tests. serve() handles one connection: it
 * may send a challenge, then reads requests in turn, and answerTo() takes each answer from the
 * handshake checks, a test's script, the built-in task methods or an echo of the params. deliver()
 * writes the answer, either in place or from a spawned task if it has to wait. Runs begun by
 * chat.send are kept by id, so that a test can stream text into them and end them while agent.wait
 * requests are pending. mu_ is released before a script runs or a socket is written to.
 */
#include "fakes/fake_gateway.h"

#include <openssl/evp.h>

#include "gateway/base64url.h"
#include "shared/args.h"
#include "shared/crypto.h"
#include "shared/text.h"

namespace quillmesh::test {
namespace {

using shared::awaitable;
using shared::member;
using shared::StringArg;
using Answer = FakeGateway::Answer;

bool verifyEd25519(std::string_view publicKey, std::string_view signature, std::string_view text) {
  const auto bytes = [](std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
  };
  // A shared_ptr runs its deleter even on null, which EVP_PKEY_free accepts. A key of the wrong
  // length gives null here and fails the check below.
  const std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()),
      EVP_PKEY_free);
  const std::shared_ptr<EVP_MD_CTX> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the text itself, so no digest is named, and the text is verified in one call.
  return key && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), bytes(signature), signature.size(), bytes(text),
                          text.size()) == 1;
}

// Built from the wire alone, as a gateway must, and with none of the bridge's handshake code.
std::string signedText(const Json& params, const std::string& nonce) {
  // Field order, separators and lower-casing must match what the client signs byte for byte, or
  // every signature fails. Scopes "a" and "b" become "a,b"; missing ones leave an empty field
  // between its bars rather than dropping it. A shared token takes precedence over a device token.
  const Json& client = member(params, "client");
  const Json& device = member(params, "device");
  const auto scopes = shared::parseGatewayRuntimeStringSlice(member(params, "scopes"));
  return fmt::format("v3|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", StringArg(device, "id"),
                     StringArg(client, "id"), StringArg(client, "mode"), StringArg(params, "role"),
                     fmt::join(scopes.value_or(std::vector<std::string>()), ","),
                     shared::parsePositiveInt(member(device, "signedAt")),
                     shared::firstNonEmptyString(member(params, "auth"), {"token", "deviceToken"}),
                     nonce, shared::toLower(StringArg(client, "platform")),
                     shared::toLower(StringArg(client, "deviceFamily")));
}

// The detail code with which a connect is refused; empty when its device proves itself.
std::string checkDevice(const Json& params, const std::string& nonce) {
  const Json& device = member(params, "device");
  // Text that does not decode counts as empty. That cannot let a device in, as an empty key fails
  // verification.
  const auto decoded = [&](const char* key) {
    return gateway::decodeRawBase64URL(StringArg(device, key)).value_or("");
  };
  // The id has to be the hex SHA-256 of the raw public key, which ties it to the key that signs.
  // The first check to fail decides the code, so a wrong nonce is reported as such and not as a
  // bad signature.
  if (StringArg(device, "id") != shared::hexEncode(shared::sha256(decoded("publicKey")))) {
    return "DEVICE_AUTH_DEVICE_ID_MISMATCH";
  }
  if (StringArg(device, "nonce") != nonce) return "DEVICE_AUTH_NONCE_MISMATCH";
  const bool valid =
      verifyEd25519(decoded("publicKey"), decoded("signature"), signedText(params, nonce));
  return valid ? "" : "DEVICE_AUTH_SIGNATURE_INVALID";
}

// The real gateway's schema errors, "" when the params pass.
std::string toolsInvokeProblems(const Json& params) {
  // Problems are collected, not cut off at the first: {"args": 1, "x": 2} is missing its name, has
  // args of the wrong type and has an unexpected 'x', and the message lists all three, joined by
  // "; ".
  std::vector<std::string> problems;
  if (!member(params, "name").is_string() || StringArg(params, "name").empty()) {
    problems.emplace_back("must have required property 'name'");
  }
  if (params.contains("args") && !params["args"].is_object()) {
    problems.emplace_back("at /args: must be object");
  }
  for (const auto& [key, value] : shared::AsMap(params).items()) {
    if (key != "name" && key != "args") {
      problems.push_back(fmt::format("at root: unexpected property '{}'", key));
    }
  }
  return fmt::to_string(fmt::join(problems, "; "));
}

// Names the first client field that is an empty string; a field that is absent or of another type
// passes.
std::string clientProblem(const Json& params) {
  for (const auto& [key, value] : shared::AsMap(member(params, "client")).items()) {
    if (value == "")
      return fmt::format("at /client/{}: must not have fewer than 1 characters", key);
  }
  return "";
}

// Grants whatever role and scopes the client asked for. A test that wants less must script
// "connect".
Answer grant(const Json& params) {
  return FakeGateway::ok({{"auth",
                           {{"role", member(params, "role")},
                            {"scopes", member(params, "scopes")},
                            {"deviceToken", FakeGateway::kDeviceToken}}},
                          {"server", {{"host", "fake-gateway"}}},
                          {"snapshot", {{"sessionDefaults", {{"mainSessionKey", "agent:main"}}}}}});
}

std::string eventFrame(std::string_view event, Json payload, Json seq) {
  Json frame = {{"type", "event"}, {"event", event}, {"payload", std::move(payload)}};
  // With a null number the field is left out altogether, as in the connect challenge.
  if (!seq.is_null()) frame["seq"] = std::move(seq);
  return shared::writeJson(frame);
}

// The parameters are taken by value because a held reply may run on after serve() has moved to the
// next message or returned; the coroutine's own copies keep the socket and the answer alive.
awaitable<void> deliver(std::shared_ptr<shared::net::WebSocket> socket, Json id, Answer answer) {
  if (answer.after != nullptr) co_await answer.after->wait();
  if (answer.later) answer.reply = co_await answer.later();
  // An answer without a reply sends nothing, which leaves the request unanswered on an open
  // connection.
  if (answer.reply) {
    (*answer.reply)["type"] = "res";
    (*answer.reply)["id"] = std::move(id);
    socket->send(shared::writeJson(*answer.reply));
  }
  if (!answer.thenDrop) co_return;
  // abort() right after send() could lose the queued reply, so it is flushed first.
  co_await socket->flush();
  socket->abort();
}

// One path element of a scope, as the plugin makes it.
std::string scopeSegment(std::string_view value) {
  // " agent:main/x " becomes "agent:main_x". The slash has to go, or one value would make two path
  // elements. The cast matters because isalnum() is undefined for negative char values.
  std::string segment(shared::trimView(value));
  for (char& c : segment) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::string_view("._:@+=-").contains(c)) {
      c = '_';
    }
  }
  return segment;
}

// Reports the first param outside `known`; nullopt means that the request may go on.
std::optional<Answer> refuseUnknownParams(std::string_view method, const Json& params,
                                          std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : shared::AsMap(params).items()) {
    if (std::ranges::find(known, key) == known.end()) {
      return FakeGateway::refuse(
          "INVALID_REQUEST",
          fmt::format("invalid {} params: at root: unexpected property '{}'", method, key));
    }
  }
  return std::nullopt;
}

std::int64_t nowMillis() { return shared::unixMillis(shared::systemNow()); }

}  // namespace

// One agent run, shared by the map of runs and by the agent.wait replies still pending on it. The
// outcome is held in atomics that a waiter can read without a lock, while the text and its count
// change together under mu.
struct FakeGateway::Run {
  std::string id;
  std::string sessionKey;
  std::atomic<bool> ended = false;
  std::atomic<bool> aborted = false;
  std::atomic<std::int64_t> endedAt = 0;
  // Adds `piece` to the reply and counts an event: the whole reply so far and the event's number.
  std::pair<std::string, std::int64_t> advance(std::string_view piece) {
    // Both values come from one locked step, so a text cannot be paired with another event's
    // number. "Hel" and then "lo" give {"Hel", 1} and {"Hello", 2}; an empty piece still counts as
    // an event.
    const std::lock_guard lock(mu);
    text.append(piece);
    return {text, ++seq};
  }

  std::mutex mu;
  std::string text;      // guarded by mu
  std::int64_t seq = 0;  // guarded by mu; the run's own count, which its chat events repeat
  shared::Event done;
};

std::string FakeGateway::Request::method() const { return StringArg(frame, "method"); }
Json FakeGateway::Request::params() const { return member(frame, "params"); }

Answer FakeGateway::ok(Json payload) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["payload"] = std::move(payload);
  return {.reply = std::move(reply)};
}

Answer FakeGateway::refuse(std::string code, std::string message, Json details) {
  const Json error = {{"code", code}, {"message", message}, {"details", std::move(details)}};
  return {.reply = Json{{"ok", false}, {"error", error}}};
}

FakeGateway::FakeGateway(TestServer::Options options)
    : server_([this](shared::net::HttpExchange& exchange) { return serve(exchange); },
              std::move(options)) {}

void FakeGateway::on(std::string method, Script script) {
  const std::lock_guard lock(mu_);
  scripts_[std::move(method)] = std::move(script);
}

void FakeGateway::on(std::string method, Answer answer) {
  on(std::move(method), [answer = std::move(answer)](const Request&) { return answer; });
}

// An empty script counts as none in answerTo(), so the built-in answer applies again.
void FakeGateway::reset(const std::string& method) { on(method, Script()); }

void FakeGateway::sendText(const std::string& message) {
  for (const Socket& socket : sockets()) socket->send(message);
}

void FakeGateway::sendEvent(std::string_view event, Json payload, Json seq) {
  sendText(eventFrame(event, std::move(payload), std::move(seq)));
}

void FakeGateway::close(int code) {
  for (const Socket& socket : sockets()) socket->close(code);
}

void FakeGateway::drop() {
  for (const Socket& socket : sockets()) socket->abort();
}

std::vector<std::string> FakeGateway::methods() const {
  std::vector<std::string> names;
  for (const Request& request : requests_.all()) names.push_back(request.method());
  return names;
}

// Each piece goes out twice, as an "agent" event and as a "chat" event. Both payloads carry the
// run's same count, whereas the frames around them take two successive numbers of the gateway's
// own. An unknown run is ignored.
void FakeGateway::streamRun(const std::string& runID, std::string_view piece) {
  const std::shared_ptr<Run> run = findRun(runID);
  if (!run) return;
  const auto [text, seq] = run->advance(piece);
  sendEvent("agent",
            {{"runId", runID},
             {"sessionKey", run->sessionKey},
             {"stream", "assistant"},
             {"seq", seq},
             {"ts", nowMillis()},
             {"data", {{"delta", piece}, {"text", text}, {"itemId", runID + ":1"}}}},
            ++eventSeq_);
  const Json content = Json::array({{{"type", "text"}, {"text", text}}});
  sendEvent("chat",
            {{"runId", runID},
             {"sessionKey", run->sessionKey},
             {"state", "delta"},
             {"seq", seq},
             {"deltaText", piece},
             {"message", {{"role", "assistant"}, {"content", content}}}},
            ++eventSeq_);
}

void FakeGateway::endRun(const std::string& runID, std::string_view rest) {
  std::shared_ptr<Run> run = findRun(runID);
  if (!run) return;
  // The gateway joins what the model streams quickly: its first piece, then all the rest.
  std::size_t cut = std::min<std::size_t>(3, rest.size());
  while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
  // The cut moves past UTF-8 continuation bytes so that no character is split. In "abé" the third
  // byte begins the é, so the cut goes from 3 to 4; the first piece is then the whole text and the
  // empty second one is skipped.
  for (const std::string_view piece : {rest.substr(0, cut), rest.substr(cut)}) {
    if (!piece.empty()) streamRun(runID, piece);
  }
  const std::int64_t endedAt = nowMillis();
  // Adding nothing fetches the complete reply, along with one more number that both closing events
  // share.
  const auto [text, seq] = run->advance("");
  sendEvent("agent",
            {{"runId", runID},
             {"sessionKey", run->sessionKey},
             {"stream", "lifecycle"},
             {"seq", seq},
             {"ts", endedAt},
             {"data", {{"phase", "end"}, {"endedAt", endedAt}, {"stopReason", "stop"}}}},
            ++eventSeq_);
  sendChat(runID, "final", text, {{"stopReason", "stop"}, {"seq", seq}});
  // Comes after the events, so a pending agent.wait is woken once they have been handed to the
  // sockets. If the run was aborted before, that outcome stands.
  finishRun(run, false);
}

void FakeGateway::sendChat(const std::string& runID, std::string_view state,
                           const std::string& text, const Json& extra) {
  const std::shared_ptr<Run> run = findRun(runID);
  // An unknown run is not ignored here: its event goes out with an empty session key, so a test
  // can send chat events for a run that chat.send did not start.
  Json payload = {{"runId", runID}, {"sessionKey", run ? run->sessionKey : ""}, {"state", state}};
  if (!text.empty()) {
    payload["message"] = {{"role", "assistant"},
                          {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  }
  // Applied last, so `extra` can also override the fields set above.
  for (const auto& [key, value] : extra.items()) payload[key] = value;
  sendEvent("chat", std::move(payload), ++eventSeq_);
}

void FakeGateway::setRunFiles(Json artifacts) {
  const std::lock_guard lock(mu_);
  runFiles_ = std::move(artifacts);
}

void FakeGateway::setRunIdPrefix(std::string prefix) {
  const std::lock_guard lock(mu_);
  runIdPrefix_ = std::move(prefix);
}

std::shared_ptr<FakeGateway::Run> FakeGateway::findRun(const std::string& runID) const {
  const std::lock_guard lock(mu_);
  const auto found = runs_.find(runID);
  return found == runs_.end() ? nullptr : found->second;
}

void FakeGateway::finishRun(const std::shared_ptr<Run>& run, bool aborted) {
  // The exchange lets one caller through, so a run that is both aborted and ended keeps its first
  // outcome and time.
  if (run->ended.exchange(true)) return;
  run->aborted = aborted;
  run->endedAt = nowMillis();
  // Set last, so that a waiter woken by it finds the outcome and the end time in place.
  run->done.set();
}

// Answers the methods that make up a task; nullopt for others lets answerTo() fall back to its
// echo.
std::optional<Answer> FakeGateway::answerTaskMethod(const std::string& method, const Json& params) {
  const std::string sessionKey =
      shared::firstNonEmptyString(params, {"openclawSessionKey", "sessionKey"});
  const std::string runID = StringArg(params, "runId");
  // Unless the caller names a scope, session "agent:main" and run "r1" give "tasks/agent:main/r1".
  const std::string scope = StringArg(params, "artifactScope",
                                      "tasks/" + scopeSegment(sessionKey) + "/" + scopeSegment(runID));
  const std::string directory = fmt::format("{}/{}", kArtifactRoot, scope);
  const Json base = {{"runId", runID},
                     {"openclawSessionKey", sessionKey},
                     {"artifactScope", scope},
                     {"scopeKind", "task"},
                     {"remoteWorkingDirectory", directory},
                     {"remoteWorkspaceRefKind", "gateway-local"}};

  if (method == "quillmesh.session.prepare") {
    if (sessionKey.empty() || runID.empty()) {
      return refuse("INVALID_REQUEST",
                    "quillmesh.session.prepare requires openclawSessionKey and runId");
    }
    Json scoped = base;
    scoped.update({{"schemaVersion", 1},
                   {"appThreadKey", StringArg(params, "appThreadKey")},
                   {"artifactDirectory", directory},
                   {"relativeArtifactDirectory", scope}});
    return ok(std::move(scoped));
  }
  if (method == "chat.send") {
    if (auto refused = refuseUnknownParams(method, params,
                                           {"sessionKey", "message", "idempotencyKey",
                                            "attachments", "thinking", "systemProvenanceReceipt",
                                            "deliver", "timeoutMs"})) {
      return refused;
    }
    auto run = std::make_shared<Run>();
    run->sessionKey = StringArg(params, "sessionKey");
    {
      const std::lock_guard lock(mu_);
      // With the prefix "gw-" the key "k1" starts run "gw-k1". Callers must therefore go by the
      // runId in the reply, not by the key they sent.
      run->id = runIdPrefix_ + StringArg(params, "idempotencyKey");
      runs_[run->id] = run;
    }
    return ok({{"runId", run->id}, {"status", "started"}});
  }
  if (method == "agent.wait") {
    if (auto refused = refuseUnknownParams(method, params, {"runId", "timeoutMs"})) return refused;
    const auto wait = std::chrono::milliseconds(shared::parsePositiveInt(member(params, "timeoutMs")));
    // The run is looked up when the request arrives, so one that starts under this id during the
    // wait is not noticed.
    std::shared_ptr<Run> run = findRun(runID);
    Answer answer;
    // The lambda is a coroutine, and its captures live in the closure, not in the coroutine's
    // frame. deliver() keeps the closure in its own `answer` until the reply is there.
    answer.later = [run, runID, wait]() -> awaitable<Json> {
      if (run) {
        co_await run->done.waitFor(wait);
      } else {
        // An unknown run uses up the whole wait and then reports "timeout", just like a run that
        // has not ended.
        co_await shared::sleepFor(wait);
      }
      Json payload = {{"runId", runID}, {"status", "timeout"}};
      if (run && run->ended) {
        payload["endedAt"] = run->endedAt.load();
        if (run->aborted) {
          payload["status"] = "error";
          payload["error"] = "aborted";
          payload["stopReason"] = "rpc";
        } else {
          payload["status"] = "ok";
          // Locked after the last co_await, so the mutex is not held while the coroutine is
          // suspended.
          const std::lock_guard lock(run->mu);
          payload["terminalReply"] = {{"disposition", "visible"}, {"text", run->text}};
        }
      }
      co_return *ok(std::move(payload)).reply;
    };
    return answer;
  }
  if (method == "chat.abort") {
    const std::shared_ptr<Run> run = findRun(runID);
    // Aborting an unknown or ended run is no error: the reply is still ok, with aborted false and
    // no run ids.
    const bool aborted = run && !run->ended;
    if (aborted) finishRun(run, true);
    return ok({{"ok", true},
               {"aborted", aborted},
               {"runIds", aborted ? Json::array({runID}) : Json::array()}});
  }
  // Refused by name, because an unlisted method would otherwise be echoed back as a success.
  if (method == "agent.cancel") return refuse("INVALID_REQUEST", "unknown method: agent.cancel");
  if (method == "quillmesh.artifacts.export") {
    Json exported = base;
    // Held until runFiles_ has been copied into the reply, as a test may replace the files
    // meanwhile.
    const std::lock_guard lock(mu_);
    exported.update({{"sinceUnixMs", member(params, "sinceUnixMs")},
                     {"artifacts", runFiles_},
                     {"artifactWarnings", Json::array()}});
    return ok(std::move(exported));
  }
  if (method == "quillmesh.artifacts.collect-and-snapshot") {
    Json collected = base;
    collected.update({{"copiedFiles", Json::array()}, {"snapshot", {{"takenAtMs", nowMillis()}}}});
    return ok(std::move(collected));
  }
  return std::nullopt;
}

std::vector<FakeGateway::Request> FakeGateway::requests(std::string_view method) const {
  std::vector<Request> found = requests_.all();
  std::erase_if(found, [&](const Request& request) { return request.method() != method; });
  return found;
}

// Waits for at least `count` requests of the method and throws if they do not come in time; the
// result may hold more.
std::vector<FakeGateway::Request> FakeGateway::await(std::string_view method,
                                                     std::size_t count) const {
  if (!waitFor([&] { return requests(method).size() >= count; })) {
    throw std::runtime_error(fmt::format("the gateway did not get {} of {}", count, method));
  }
  return requests(method);
}

// Returns a copy, so callers can send or close without holding mu_, and the shared pointers keep a
// socket valid if its connection ends meanwhile.
std::set<FakeGateway::Socket> FakeGateway::sockets() const {
  const std::lock_guard lock(mu_);
  return sockets_;
}

awaitable<void> FakeGateway::serve(shared::net::HttpExchange& exchange) {
  const std::string path = exchange.request().target;
  // A real gateway keeps whatever its client has not read yet, and artifacts travel whole.
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const shared::net::WebSocketLimits limits{.maxMessageBytes = 256 << 20,
                                            .maxQueuedBytes = 1 << 30};
  const auto upgraded = co_await exchange.upgrade(limits);
  if (!upgraded) co_return;
  const Socket& socket = *upgraded;
  {
    const std::lock_guard lock(mu_);
    sockets_.insert(socket);
  }
  // Runs on every way out of the coroutine. It is declared after `upgraded`, so the socket it
  // refers to still exists then.
  const shared::Defer forget([&] {
    const std::lock_guard lock(mu_);
    sockets_.erase(socket);
  });

  const bool challenge = challenges;
  // Each connection gets a number of its own, so a signature made for one does not fit the next.
  const std::string nonce = fmt::format("nonce-{}", ++accepted_);
  if (challenge) socket->send(eventFrame("connect.challenge", {{"nonce", nonce}}, nullptr));
  for (bool signedIn = false;;) {
    const auto message = co_await socket->readMessage();
    if (!message) co_return;
    const Request request{path, json(*message)};
    // Chosen first, so that a test that has seen the request may change the script.
    Answer answer = answerTo(request, nonce, signedIn);
    // Recorded before the reply goes out, so a test that has the reply also finds its request.
    if (records) requests_.add(request);

    // Worked out before the answer is moved away. A held reply is spawned so that the loop can go
    // on reading, and later replies may overtake it; others are awaited here and keep their order.
    const bool held = answer.after != nullptr || static_cast<bool>(answer.later);
    auto delivery = deliver(socket, member(request.frame, "id"), std::move(answer));
    if (held) {
      server_.runtime().spawn("held reply", std::move(delivery));
    } else {
      co_await std::move(delivery);
    }
  }
}

Answer FakeGateway::answerTo(const Request& request, const std::string& nonce, bool& signedIn) {
  const std::string method = request.method();
  // The script is copied and the lock released before the call, so a script can itself use methods
  // that take mu_, such as on().
  std::unique_lock lock(mu_);
  const Script script = scripts_[method];
  lock.unlock();

  if (method != "connect") {
    if (!signedIn) return refuse("INVALID_HANDSHAKE", "first request must be connect");
    // Checked ahead of the script, so a scripted tools.invoke is refused for malformed params as
    // well.
    if (method == "tools.invoke") {
      const std::string problems = toolsInvokeProblems(request.params());
      if (!problems.empty())
        return refuse("INVALID_REQUEST", "invalid tools.invoke params: " + problems);
    }
    if (script) return script(request);
    if (auto task = answerTaskMethod(method, request.params())) return std::move(*task);
    return ok(request.params());
  }
  if (const std::string problem = clientProblem(request.params());
      checksClient && !problem.empty()) {
    return refuse("INVALID_REQUEST", "invalid connect params: " + problem);
  }
  // The device must prove itself before a script for "connect" is asked, so scripting the answer
  // does not bypass the handshake.
  if (const std::string detail = checkDevice(request.params(), nonce); !detail.empty()) {
    return refuse("INVALID_REQUEST", "device auth failed", {{"code", detail}});
  }
  Answer answer = script ? script(request) : grant(request.params());
  // Follows the reply itself, so a scripted refusal leaves the connection signed out. An answer
  // whose reply is still to come from `later` does not sign it in either.
  signedIn = answer.reply && shared::parseBool(member(*answer.reply, "ok"));
  return answer;
}

}  // namespace quillmesh::test
