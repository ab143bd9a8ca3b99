#include "support/bridge_under_test.h"

#include "front/server.h"

namespace quillmesh::test {

BridgeUnderTest::BridgeUnderTest(Options options) {
  options.env.try_emplace("HOME", home_.path());
  options.env.try_emplace("PATH", shared::Env::fromProcess().EnvOrDefault("PATH"));
  options.env.try_emplace("BRIDGE_CONFIG_PATH", home_.write("config.yaml", options.yaml));
  const shared::Env env(std::move(options.env));

  server_ = front::Server::NewServer(runtime_, env, std::move(options.timings));
  http_ = must(server_->newHTTPServer("127.0.0.1:0"));
  client_ = std::make_unique<Client>(
      "http://" + http_->address(),
      HeaderList{{"Authorization", front::bridgeUpstreamAuthorizationHeader(env)}});
}

BridgeUnderTest::~BridgeUnderTest() { runtime_.stop(); }

std::uint16_t BridgeUnderTest::port() const { return http_->port(); }

}  // namespace quillmesh::test
