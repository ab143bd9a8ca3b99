#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "support/support.h"
#include "support/test_server.h"

namespace quillmesh::test {

// A plain HTTP peer that records each request and answers from a script. It stands in for webhook
// receivers, the HTTP tool endpoint, the model endpoint and peer bridge nodes.
class FakeHttpEndpoint {
 public:
  struct Request : shared::net::HttpRequest {
    shared::SteadyTime at;
    Json json() const { return test::json(body); }
  };

  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::vector<shared::net::Headers::Field> headers = {{"Content-Type", "application/json"}};
    bool stall = false;  // never answer
  };

  // Given each request and how many came before it; called on the fake's threads.
  using Script = std::function<Answer(const Request&, std::size_t index)>;

  explicit FakeHttpEndpoint(TestServer::Options options = {});

  void answerWith(Script script);
  void answer(Answer answer);

  const Recorder<Request>& requests() const { return requests_; }
  std::string url(std::string_view path = "") const { return server_.url(path); }

 private:
  shared::awaitable<void> serve(shared::net::HttpExchange& exchange);

  std::mutex mu_;
  Script script_;  // guarded by mu_
  Recorder<Request> requests_;
  TestServer server_;
};

}  // namespace quillmesh::test
