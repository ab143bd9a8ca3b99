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
  };
  static Answer ok(Json payload = Json::object());
  static Answer refuse(std::string code, std::string message, Json details = nullptr);

  // Called on the fake's threads.
  using Script = std::function<Answer(const Request&)>;

  static constexpr char kDeviceToken[] = "issued-device-token";

  explicit FakeGateway(TestServer::Options options = {});

  // Without a script, "connect" is granted with kDeviceToken and any other method gets its params
  // back. A script for "connect" runs only once the signature has verified.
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

  std::vector<Request> requests(std::string_view method) const;
  // The same, once there are at least `count`; throws when they do not come.
  std::vector<Request> await(std::string_view method, std::size_t count = 1) const;
  std::size_t connectionsAccepted() const { return accepted_; }
  std::size_t connectionsOpen() const { return sockets().size(); }

  std::uint16_t port() const { return server_.port(); }
  std::string url(std::string_view path = "") const { return server_.wsUrl(path); }

 private:
  using Socket = std::shared_ptr<shared::WebSocket>;

  shared::awaitable<void> serve(shared::HttpExchange& exchange);
  Answer answerTo(const Request& request, const std::string& nonce, bool& signedIn);
  std::set<Socket> sockets() const;

  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;  // guarded by mu_
  std::set<Socket> sockets_;               // guarded by mu_
  std::atomic<std::size_t> accepted_ = 0;
  Recorder<Request> requests_;
  TestServer server_;
};

}  // namespace quillmesh::test
