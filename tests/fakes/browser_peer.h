#pragma once

#include <string>

#include "support/bridge_process.h"
#include "support/client.h"
#include "support/test_server.h"

namespace quillmesh::test {

// Headless Chromium as a remote desktop client: it offers to receive video and opens the data
// channels `input` and `other`. Use it inside enterPrivateNetwork().
class BrowserPeer {
 public:
  BrowserPeer();

  // The value of a JavaScript expression, awaited; throws what it throws. The page has `peer`,
  // `input`, `other` and `video()`, which gives the statistics of the received track.
  Json evaluate(std::string expression);

  // Makes a new connection and returns its offer, without candidates.
  std::string offer() { return evaluate("offer()"); }

  // Has `bridge` answer the offer in `params`, and then sends it the browser's candidates.
  void negotiate(Client& bridge, const Json& params);

  // offer() and negotiate(), and then waits for the channels to open.
  void connect(Client& bridge, Json params = Json::object());

  // Sends an event on the `input` channel.
  void send(const Json& event);

 private:
  shared::awaitable<void> serve(shared::net::HttpExchange& exchange);

  // The page asks for each expression with the outcome of the one before.
  Recorder<std::string> expressions_;
  Recorder<Json> outcomes_;
  TestServer site_{[this](shared::net::HttpExchange& exchange) { return serve(exchange); }};
  TempDir profile_;
  Program chromium_;
};

}  // namespace quillmesh::test
