#include "session/providers/peer_agent.h"

namespace quillmesh::session::providers {

using shared::errorOf;
using shared::Json;
using shared::Result;

awaitable<ProviderResult> externalACPCompat::StartSession(const ProviderTurn& turn) {
  return runTurn("session.start", turn);
}

awaitable<ProviderResult> externalACPCompat::SendMessage(const ProviderTurn& turn) {
  return runTurn("session.message", turn);
}

awaitable<Result<>> externalACPCompat::CancelSession(std::string sessionID) {
  return callOnce(client_.open(), "session.cancel", {{"sessionId", std::move(sessionID)}});
}

awaitable<ProviderProbeResult> externalACPCompat::Probe() {
  const Result<> answered = co_await callOnce(client_.open(), "acp.capabilities", nullptr);
  co_return ProviderProbeResult{answered.has_value(), answered ? "ok" : answered.error().message};
}

// Over HTTP there is nothing to open, and the call waits in one small frame.
awaitable<ProviderResult> externalACPCompat::runTurn(std::string_view method,
                                                     const ProviderTurn& turn) const {
  if (!client_.webSocket()) return client_.httpTurnCall(method, turn.params);
  return runOnSocket(method, turn);
}

awaitable<ProviderResult> externalACPCompat::runOnSocket(std::string_view method,
                                                         const ProviderTurn& turn) const {
  const auto channel = co_await client_.open();
  if (!channel) co_return errorOf(channel);
  Result<Json> result = co_await channel->rpcCall(method, turn.params, &turn.sink);
  if (!result) co_return errorOf(result);
  co_return std::move(*result);
}

}  // namespace quillmesh::session::providers
