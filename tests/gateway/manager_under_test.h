#pragma once

#include <future>

#include "fakes/fake_gateway.h"
#include "gateway/identity.h"
#include "gateway/manager.h"

namespace quillmesh::test {

// What a session has sent to one caller.
class Notifications {
 public:
  shared::TransportSink sink() {
    return [this](const Json& envelope) { envelopes_.add(envelope); };
  }

  std::vector<Json> all() const { return envelopes_.all(); }

  // One line each: "level category message", "snapshot status statusText" or "push event".
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (Json& envelope : all()) lines.push_back(describe(envelope["params"]));
    return lines;
  }

  std::size_t count(std::string_view part) const {
    return std::ranges::count_if(lines(), [&](const auto& line) { return line.contains(part); });
  }

  bool await(std::string_view part, std::size_t times = 1) const {
    return waitFor([&] { return count(part) >= times; });
  }

  Json lastSnapshot() const {
    Json last;
    for (Json& envelope : all()) last = envelope["params"].value("snapshot", last);
    return last;
  }

 private:
  static std::string describe(const Json& params) {
    const auto text = [&](const char* path) { return params.value(Json::json_pointer(path), ""); };
    if (params.contains("event")) return "push " + text("/event/event");
    if (params.contains("snapshot")) {
      return "snapshot " + text("/snapshot/status") + ' ' + text("/snapshot/statusText");
    }
    return text("/log/level") + ' ' + text("/log/category") + ' ' + text("/log/message");
  }

  Recorder<Json> envelopes_;
};

// Patient with every wait that a test does not mean to run out, and quick to reconnect.
inline gateway::Timings testTimings() {
  return {.reconnectDelay = 5ms,
          .connect = kPatience,
          .challenge = kPatience,
          .connectReply = kPatience,
          .request = kPatience};
}

// The error of a result that was to fail; a success gives one with the code "OK", which no test
// expects.
template <typename T>
gateway::GatewayError errorOf(const gateway::Outcome<T>& outcome) {
  return outcome ? gateway::GatewayError{"succeeded", "OK"} : outcome.error();
}
inline gateway::GatewayError errorOf(const gateway::ConnectResult& result) {
  return errorOf(result.Connected);
}

// The payload of a request that was to succeed; null for a failure.
inline Json payloadOf(gateway::RequestResult result) {
  return result ? std::move(*result) : Json();
}

// A Manager beside a fake gateway, with calls that block the test's thread.
struct ManagerUnderTest {
  struct Options {
    gateway::Timings timings = testTimings();
    bool tls = false;
    shared::Env::Map env;
    std::size_t maxClientSessions = gateway::Manager::kDefaultMaxClientSessions;
  };

  ManagerUnderTest() : ManagerUnderTest(Options()) {}
  explicit ManagerUnderTest(Options options)
      : fake({.tls = options.tls}),
        dialer(runtime, shared::Env(std::move(options.env))),
        manager(dialer, options.timings, options.maxClientSessions) {
    target.Endpoint = {.Host = "127.0.0.1", .Port = fake.port(), .TLS = options.tls};
  }
  ~ManagerUnderTest() { runtime.stop(); }

  gateway::ConnectResult connect() { return runtime.blockOn(manager.Connect(target, sink)); }

  gateway::RequestResult request(std::string_view method, const Json& params = nullptr,
                                 shared::Duration timeout = {}) {
    return runtime.blockOn(manager.Request("app", method, params, timeout, sink));
  }

  void disconnect() { manager.Disconnect("app", sink); }

  // A request that has reached the gateway and gets no reply.
  std::future<gateway::RequestResult> hangingRequest() {
    fake.on("hang", FakeGateway::Answer());
    const std::size_t before = fake.requests("hang").size();
    auto result = std::async(std::launch::async, [this] { return request("hang"); });
    fake.await("hang", before + 1);
    return result;
  }

  // Whether the session stays away from the gateway. There is no event for a timer that is never
  // armed, so this watches for many times the delay of one.
  bool staysDown() {
    const std::size_t before = notes.count("reconnect firing");
    return !waitFor([&] { return notes.count("reconnect firing") > before; }, 50ms) &&
           !manager.HasConnectedSession();
  }

  bool gatewaySeesOpen(std::size_t count) {
    return waitFor([&] { return fake.connectionsOpen() == count; });
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", fake.port()); }

  FakeGateway fake;
  Notifications notes;
  const shared::TransportSink sink = notes.sink();
  gateway::ConnectRequest target{.RuntimeID = "app",
                                 .Mode = "openclaw",
                                 .ClientID = "tester",
                                 .Identity = gateway::generateBridgeGatewayIdentity()};
  shared::Runtime runtime{3};
  shared::net::Dialer dialer;
  gateway::Manager manager;
};

}  // namespace quillmesh::test
