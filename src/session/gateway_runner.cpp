#include "session/gateway_runner.h"

#include "shared/targets.h"

namespace quillmesh::session {

shared::awaitable<shared::RPCResult> UnreachableGateway::runGateway(const Turn& turn) {
  // OpenClaw is the one gateway to which the bridge would connect by itself.
  const bool openClaw = shared::isOpenClawProvider(turn.routing.GatewayProviderID);
  co_return shared::rpcFail(
      shared::rpc_code::kExecutionFailed,
      openClaw ? "GATEWAY_CONNECT_FAILED: gateway connect failed" : "gateway not connected");
}

shared::awaitable<void> UnreachableGateway::completeOpenClawScopedArtifactExport(shared::Json&,
                                                                                 const Turn&) {
  co_return;
}

}  // namespace quillmesh::session
