// TLS over a Transport. Private to shared/net, and to the tests' TLS listener.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "shared/net/transport.h"

struct ssl_ctx_st;

namespace quillmesh::shared::net {

// The certificate authorities that outbound connections trust. Thread-safe.
class TlsTrust {
 public:
  // With both empty, the system's.
  TlsTrust(std::string file, std::string directory);

  // Loads the certificates at the first call, which therefore blocks on the disk.
  Result<std::shared_ptr<ssl_ctx_st>> context();

 private:
  const std::string file_;
  const std::string directory_;
  std::mutex mu_;
  std::shared_ptr<ssl_ctx_st> context_;  // guarded by mu_
};

// Runs the client's handshake on `plain`, verifying the peer's certificate and that it names
// `host`.
awaitable<Result<std::shared_ptr<Transport>>> startTls(std::shared_ptr<Transport> plain,
                                                       ssl_ctx_st* context, std::string host);

// Runs the server's handshake on `plain`.
awaitable<Result<std::shared_ptr<Transport>>> acceptTls(std::shared_ptr<Transport> plain,
                                                        ssl_ctx_st* context);

}  // namespace quillmesh::shared::net
