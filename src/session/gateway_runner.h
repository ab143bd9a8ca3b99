#pragma once

#include "session/turn.h"

namespace quillmesh::session {

// Where the orchestrator sends the turns that are routed to the gateway. Thread-safe.
class GatewayRunner {
 public:
  virtual ~GatewayRunner() = default;

  // The turn's result object; that of an accepted task is its handle, with the status "running".
  virtual shared::awaitable<shared::RPCResult> runGateway(const Turn& turn) = 0;

  // Adds the files of the prepared artifact scope that a finished OpenClaw result names, unless it
  // has artifacts already. A failure leaves the result as it is.
  virtual shared::awaitable<void> completeOpenClawScopedArtifactExport(shared::Json& result,
                                                                       const Turn& turn) = 0;
};

// The runner of a bridge that runs no gateway tasks: for its turns the gateway cannot be reached.
class UnreachableGateway final : public GatewayRunner {
 public:
  shared::awaitable<shared::RPCResult> runGateway(const Turn& turn) override;
  shared::awaitable<void> completeOpenClawScopedArtifactExport(shared::Json& result,
                                                               const Turn& turn) override;
};

}  // namespace quillmesh::session
