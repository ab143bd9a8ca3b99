/*
 * Builds a bridge inside the test process: environment first, then server and listener, whose
 * address the client needs. The destructor stops the runtime while the server, listener and client
 * still exist.
 */
#include "support/bridge_under_test.h"

#include "front/server.h"

namespace quillmesh::test {

BridgeUnderTest::BridgeUnderTest(Options options) {
  const shared::Env env(bridgeEnvironment(std::move(options.env), home_, options.yaml));

  server_ = front::Server::NewServer(runtime_, env, std::move(options.timings));
  http_ = must(server_->newHTTPServer("127.0.0.1:0"));
  client_ = std::make_unique<Client>(
      "http://" + http_->address(),
      HeaderList{{"Authorization", front::bridgeUpstreamAuthorizationHeader(env)}});
}

BridgeUnderTest::~BridgeUnderTest() { runtime_.stop(); }

std::uint16_t BridgeUnderTest::port() const { return http_->port(); }

}  // namespace quillmesh::test
