#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "support/support.h"
#include "support/test_server.h"

namespace quillmesh::test {

// An OpenClaw gateway. It challenges each connection, lets in only a "connect" whose device id and
// signature verify, records every request and answers each from a script. Like the real gateway it
// refuses "tools.invoke" params other than {name, args}. See README.md.
class FakeGateway {
 public:
  struct Request {
    std::string path;  // of its connection, as sent
    Json frame;

    std::string method() const;
    Json params() const;
  };

  struct Answer {
    std::optional<Json> reply;       // the frame without its type and id; none stays silent
    shared::Event* after = nullptr;  // holds the reply back, but not the later requests
    bool thenDrop = false;           // breaks the connection once the reply has left
    // Chooses the reply later, off the connection's reading, in place of `reply`.
    std::function<shared::awaitable<Json>()> later;
  };
  static Answer ok(Json payload = Json::object());
  static Answer refuse(std::string code, std::string message, Json details = nullptr);

  // Called on the fake's threads.
  using Script = std::function<Answer(const Request&)>;

  static constexpr char kDeviceToken[] = "issued-device-token";

  explicit FakeGateway(TestServer::Options options = {});

  // Without a script, "connect" is granted with kDeviceToken, the methods of OpenClaw tasks are
  // answered as the gateway with the bridge's plugin answers them (below), and any other method
  // gets its params back. A script for "connect" runs only once the signature has verified.
  void on(std::string method, Script script);
  void on(std::string method, Answer answer);
  void reset(const std::string& method);

  // These act on every open connection.
  void sendText(const std::string& message);
  void sendEvent(std::string_view event, Json payload, Json seq = nullptr);
  void close(int code);
  void drop();

  std::atomic<bool> challenges = true;
  // Refuses a "connect" whose client strings are empty, as the real gateway does.
  std::atomic<bool> checksClient = false;
  std::atomic<bool> records = true;  // benchmarks switch it off

  // Every request, in the order in which they came, and their methods.
  std::vector<Request> requests() const { return requests_.all(); }
  std::vector<std::string> methods() const;

  std::vector<Request> requests(std::string_view method) const;
  // The same, once there are at least `count`; throws when they do not come.
  std::vector<Request> await(std::string_view method, std::size_t count = 1) const;
  std::size_t connectionsAccepted() const { return accepted_; }
  std::size_t connectionsOpen() const { return sockets().size(); }

  // OpenClaw tasks, as the real gateway runs them:
  //   quillmesh.session.prepare  the scope "tasks/<session key>/<run id>" under kArtifactRoot
  //   chat.send                  {runId: the idempotencyKey (behind runIdPrefix), status:
  //                              "started"}, naming no session key; starts the run; refuses params
  //                              that it does not know
  //   agent.wait                 holds on until the run ends or timeoutMs passes: then {status:
  //                              "ok", endedAt, terminalReply: {text}}, {status: "error", endedAt,
  //                              error: "aborted", stopReason: "rpc"} for an aborted run, or
  //                              {status: "timeout"} for
  //                              one that goes on or that it does not know; refuses params that it
  //                              does not know (waitForArtifacts among them)
  //   chat.abort                 ends the run, aborted
  //   agent.cancel               unknown: the real gateway has no such method
  //   quillmesh.artifacts.export the files given to setRunFiles, with the scope
  //   quillmesh.artifacts.collect-and-snapshot  a manifest, without artifact lists
  static constexpr char kArtifactRoot[] = "/gateway/artifacts";
  // Streams `piece` of the run's reply as the gateway does, on every connection: an "agent" event
  // of the assistant stream, then a "chat" delta, each with the piece and the whole text so far.
  void streamRun(const std::string& runID, std::string_view piece);
  // Ends a run as the gateway does: `rest` streamed in two pieces, the agent's lifecycle end, a
  // final chat event with the whole reply, then the answer of its waits.
  void endRun(const std::string& runID, std::string_view rest = "pong");
  // Sends the run's chat event of `state` carrying `text`, and its `extra` payload keys.
  void sendChat(const std::string& runID, std::string_view state, const std::string& text,
                const Json& extra = Json::object());
  // What every export answers in its "artifacts" list.
  void setRunFiles(Json artifacts);
  void setRunIdPrefix(std::string prefix);

  std::uint16_t port() const { return server_.port(); }
  std::string url(std::string_view path = "") const { return server_.wsUrl(path); }

 private:
  using Socket = std::shared_ptr<shared::net::WebSocket>;

  struct Run;

  shared::awaitable<void> serve(shared::net::HttpExchange& exchange);
  Answer answerTo(const Request& request, const std::string& nonce, bool& signedIn);
  // The task methods; none for a method that is not one of them.
  std::optional<Answer> answerTaskMethod(const std::string& method, const Json& params);
  std::shared_ptr<Run> findRun(const std::string& runID) const;
  void finishRun(const std::shared_ptr<Run>& run, bool aborted);
  std::set<Socket> sockets() const;

  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;  // guarded by mu_
  std::set<Socket> sockets_;               // guarded by mu_
  std::map<std::string, std::shared_ptr<Run>> runs_;  // guarded by mu_
  Json runFiles_ = Json::array();                     // guarded by mu_
  std::string runIdPrefix_;                           // guarded by mu_
  std::atomic<std::size_t> accepted_ = 0;
  std::atomic<std::int64_t> eventSeq_ = 0;  // of the run events' frames
  Recorder<Request> requests_;
  TestServer server_;
};

}  // namespace quillmesh::test
