// The benchmarks' plain Beast programs (bench/reference) as child processes on cores of their own:
// the server that stands for a fast agent, and the minimal relay to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/bridge_process.h"
#include "support/cores.h"

namespace quillmesh::bench {

// A program of bench/reference, started on a role's cores and listening once constructed.
class ReferenceProgram {
 public:
  ReferenceProgram(Role role, const std::string& name, std::vector<std::string> arguments);

  pid_t pid() const { return program_.pid(); }
  std::uint16_t port() const { return port_; }

 private:
  test::Program program_;
  std::uint16_t port_;
};

class ReferenceServer : public ReferenceProgram {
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

  // "http://127.0.0.1:port" or, for a WebSocket, "ws://…".
  std::string url(bool webSocket = false) const;
};

// A relay on the bridge's cores, as many threads as the bridge, to an agent on 127.0.0.1.
class ReferenceRelay : public ReferenceProgram {
 public:
  enum class Mode {
    Opaque,  // the bodies pass through untouched
    Json,    // requests and answers parsed and written again, as a JSON-RPC relay must
  };

  // Over a WebSocket, a connection for each call, as the bridge's.
  ReferenceRelay(std::uint16_t agentPort, Mode mode, bool webSocket = false);
};

}  // namespace quillmesh::bench
