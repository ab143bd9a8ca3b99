/*
 * Records each request, runs the current script on it and sends what the script returns.
 */
#include "fakes/fake_http_endpoint.h"

namespace quillmesh::test {

FakeHttpEndpoint::FakeHttpEndpoint(TestServer::Options options)
    : script_([](const Request&, std::size_t) { return Answer(); }),
      server_([this](shared::net::HttpExchange& exchange) { return serve(exchange); },
              std::move(options)) {}

void FakeHttpEndpoint::answerWith(Script script) {
  const std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void FakeHttpEndpoint::answer(Answer answer) {
  answerWith([answer = std::move(answer)](const Request&, std::size_t) { return answer; });
}

shared::awaitable<void> FakeHttpEndpoint::serve(shared::net::HttpExchange& exchange) {
  const Request request{exchange.request(), shared::steadyNow()};
  Script script;
  {
    // The script is copied under the lock and run outside it, so a script may itself call
    // answerWith().
    const std::lock_guard lock(mu_);
    script = script_;
  }
  Answer answer = script(request, requests_.add(request));
  // A stalled request suspends here until its client has left, so that client gets no answer.
  if (answer.stall) co_await exchange.clientGone().wait();
  for (const auto& [name, value] : answer.headers) exchange.responseHeaders().add(name, value);
  exchange.respond(answer.status, std::move(answer.body));
}

}  // namespace quillmesh::test
