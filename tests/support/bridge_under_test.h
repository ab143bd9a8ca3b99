#pragma once

#include <memory>
#include <string>

#include "front/timings.h"
#include "shared/env.h"
#include "support/client.h"

namespace quillmesh::front {
class Server;
}
namespace quillmesh::shared::net {
class HttpServer;
}

namespace quillmesh::test {

// A whole bridge in this process, on a free loopback port. It sees only the variables given here,
// plus a temporary HOME, the process's PATH and the path of its YAML file. Unless told
// otherwise, its gateway URL is a port that refuses, so that it never meets a real gateway here.
class BridgeUnderTest {
 public:
  struct Options {
    shared::Env::Map env;
    std::string yaml;
    front::Timings timings;
  };

  BridgeUnderTest() : BridgeUnderTest(Options()) {}
  explicit BridgeUnderTest(Options options);
  ~BridgeUnderTest();

  // A client that sends the bridge's BRIDGE_AUTH_TOKEN, when it has one.
  Client& client() { return *client_; }
  Client* operator->() { return client_.get(); }

  std::uint16_t port() const;
  const std::filesystem::path& home() const { return home_.path(); }
  shared::Runtime& runtime() { return runtime_; }
  front::Server& server() { return *server_; }
  shared::net::HttpServer& http() { return *http_; }

 private:
  TempDir home_;
  shared::Runtime runtime_{3};
  std::unique_ptr<front::Server> server_;
  std::unique_ptr<shared::net::HttpServer> http_;
  std::unique_ptr<Client> client_;
};

}  // namespace quillmesh::test
