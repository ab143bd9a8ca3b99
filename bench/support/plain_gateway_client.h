// A gateway client with only what many callers need, written on Beast alone as the gateway
// benchmark's reference: it writes a request frame, parses each reply and wakes the caller whose
// number it bears. No deadlines, no table of requests, no reconnection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/load.h"

namespace quillmesh::bench {

class PlainGatewayClient {
 public:
  // Makes the connect frame's params for a challenge's nonce.
  using SignIn = std::function<std::string(const std::string& nonce)>;

  // Dials ws://127.0.0.1:port from a thread of its own and signs in; throws when it cannot.
  PlainGatewayClient(std::uint16_t port, const SignIn& signIn);
  ~PlainGatewayClient();

  // `callers` closed-loop callers of one request, on the client's thread. Each call encodes
  // `params` anew, as a client must.
  LoadResult load(int callers, std::string method, nlohmann::json params,
                  shared::Duration duration);

  // The CPU time of the client's thread so far.
  shared::Duration cpuTime() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmesh::bench
