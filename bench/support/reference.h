// The benchmarks' plain Beast server (bench/reference) as a child process on the reference cores.
#pragma once

#include <cstdint>
#include <string>

#include "support/bridge_process.h"

namespace quillmesh::bench {

class ReferenceServer {
 public:
  struct Options {
    int threads = 1;
    // One io_context for all threads and a strand for each connection, in place of one io_context
    // for each thread.
    bool shared = false;
    // What every request is answered with, as JSON text.
    std::string result = "{}";
  };

  explicit ReferenceServer(const Options& options);

  pid_t pid() const { return program_.pid(); }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" or, for a WebSocket, "ws://…".
  std::string url(bool webSocket = false) const;

 private:
  test::Program program_;
  std::uint16_t port_;
};

}  // namespace quillmesh::bench
