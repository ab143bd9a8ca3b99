// The fakes of the two kinds of single-agent provider. Each serves JSON-RPC over HTTP on /acp/rpc
// and over WebSocket on /acp, records what it receives and answers from a script.
#pragma once

#include <atomic>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/test_server.h"

namespace quillmesh::test {

enum class Wire { Http, WebSocket };

// A JSON-RPC notification, for Answer::before and Answer::after.
Json notification(std::string_view method, Json params);

// The params of a turn of session "s" that is routed to `provider`, updated with the object `more`.
Json turnOn(std::string_view provider, std::string_view more = "{}");

struct FakeProviderOptions {
  bool record = true;  // benchmarks turn it off
  TestServer::Options server;
};

class FakeProvider {
 public:
  struct Call {
    Json id;
    std::string method;
    Json params;
    shared::net::Headers headers;
    int connection = 0;  // WebSockets count from 1; 0 is HTTP
    int position = 0;    // how many calls came before it on its WebSocket
  };

  struct Answer {
    Json result = Json::object();
    Json error;                      // sent in place of the result unless it is null
    std::optional<std::string> raw;  // sent in place of the whole reply
    int status = 200;                // HTTP only
    // WebSocket only: frames around the reply. After a request, the fake waits for its response.
    std::vector<Json> before;
    std::vector<Json> after;
    bool held = false;    // the reply waits for release()
    bool hangUp = false;  // the connection breaks in place of the reply
    // WebSocket only: runs beside the connection once `after` has gone, while the fake reads on.
    std::function<shared::awaitable<void>(shared::net::WebSocket&)> then;
  };

  // Called on the fake's threads.
  using Script = std::function<Answer(const Call&)>;

  using Options = FakeProviderOptions;

  // Replace the answer to one method.
  void on(std::string method, Script script);
  void on(std::string method, Answer answer);
  // Back to the standard answer.
  void reset(const std::string& method);
  // The answer to `call` without a script.
  Answer standard(const Call& call) const { return fallback_(call); }

  // Lets every held reply go, now and from now on.
  void release() { released_.set(); }

  // The URL to configure: without a path, which the bridge adds.
  std::string url(Wire wire) const { return wire == Wire::Http ? server_.url() : server_.wsUrl(); }

  const Recorder<Call>& calls() const { return calls_; }
  std::vector<std::string> methods() const;
  // What the bridge answered to the fake's own requests.
  const Recorder<Json>& responses() const { return responses_; }

 protected:
  FakeProvider(Script fallback, Options options);

 private:
  shared::awaitable<void> serve(shared::net::HttpExchange& exchange);
  shared::awaitable<void> serveSocket(shared::net::HttpExchange& exchange);
  shared::awaitable<void> sendFrames(shared::net::WebSocket& socket,
                                     const std::vector<Json>& frames);
  // Completes `call` from the request's text and gives the answer, with its reply in `raw`.
  Answer answerTo(std::string_view request, Call call);

  const Script fallback_;
  const bool record_;
  std::mutex mu_;
  std::map<std::string, Script> scripts_;  // guarded by mu_
  std::atomic<int> connections_ = 0;
  shared::Event released_;
  Recorder<Call> calls_;
  Recorder<Json> responses_;
  TestServer server_;
};

// Answers every turn with the output "pong", and anything else with an empty result.
class FakePeerAgent : public FakeProvider {
 public:
  explicit FakePeerAgent(Options options = {});
};

// A Codex app-server as the real one (0.177) was measured to behave, see README.md. Threads are
// "codex-thread-1", "codex-thread-2", ... and turns "codex-turn-1", ...; every turn answers "pong",
// or the text of `qm-reply:"..."` in its prompt. Over WebSocket a turn is in progress when
// "turn/start" answers; it then echoes the prompt, streams the answer in pieces of three bytes,
// completes the message and the turn. With APPROVEPLEASE in the prompt it first asks for approval
// of a command; with SLOWPLEASE it streams the first pieces and waits to be interrupted. Over HTTP,
// which the real one does not serve, the reply to "turn/start" is the answer.
class FakeCodexAppServer : public FakeProvider {
 public:
  struct State;

  explicit FakeCodexAppServer(Options options = {});

  // The frames of a turn on `thread`, from the echo of `prompt` to its completion with `answer`.
  static std::vector<Json> turnFrames(std::string_view thread, std::string_view turn,
                                      std::string_view prompt, std::string_view answer);

 private:
  FakeCodexAppServer(std::shared_ptr<State> state, Options options);
  std::shared_ptr<State> state_;
};

}  // namespace quillmesh::test
