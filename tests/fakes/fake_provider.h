// The fakes of the two kinds of single-agent provider. Each serves JSON-RPC over HTTP on /acp/rpc
// and over WebSocket on /acp, records what it receives and answers from a script.
#pragma once

#include <atomic>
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
    shared::Headers headers;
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
  };

  // Called on the fake's threads.
  using Script = std::function<Answer(const Call&)>;

  using Options = FakeProviderOptions;

  // Replace the answer to one method.
  void on(std::string method, Script script);
  void on(std::string method, Answer answer);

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
  shared::awaitable<void> serve(shared::HttpExchange& exchange);
  shared::awaitable<void> serveSocket(shared::HttpExchange& exchange);
  shared::awaitable<void> sendFrames(shared::WebSocket& socket, const std::vector<Json>& frames);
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

// Starts the threads "codex-thread-1", "codex-thread-2", ... and answers every turn with "pong":
// over WebSocket as an item of a turn in progress, over HTTP in the reply. A WebSocket takes one
// "initialize", and nothing before it.
class FakeCodexAppServer : public FakeProvider {
 public:
  explicit FakeCodexAppServer(Options options = {});
};

}  // namespace quillmesh::test
