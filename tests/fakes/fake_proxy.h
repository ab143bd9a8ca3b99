#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "support/support.h"

namespace quillmesh::test {

// An HTTP proxy that opens CONNECT tunnels, one at a time. Whatever host a client names, the tunnel
// ends at that port on loopback.
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();

  std::uint16_t port() const { return port_; }
  // The head of each request.
  const Recorder<std::string>& heads() const { return heads_; }

 private:
  void serve(const std::stop_token& stop);
  void tunnel(int client, const std::stop_token& stop);

  int listener_;
  std::uint16_t port_;
  Recorder<std::string> heads_;
  std::jthread thread_;
};

}  // namespace quillmesh::test
