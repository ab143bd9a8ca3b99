#pragma once

#include <mutex>
#include <string>

#include "session/providers/provider_client.h"
#include "shared/lru_map.h"

namespace quillmesh::session {

// The adapter of a Codex app-server. Each session is bound to one Codex thread, on which its turns
// run. Over WebSocket an operation waits until its turn has completed; over HTTP the reply to
// "turn/start" is the result.
class codexCompat final : public ProviderCompat {
 public:
  codexCompat(const syncedProvider& provider, const shared::Dialer& dialer,
              const ProviderLimits& limits)
      : providerID_(provider.ProviderID), client_(provider, dialer, limits) {}

  // Always starts a new thread.
  awaitable<ProviderResult> StartSession(const ProviderTurn& turn) override;
  // Refused, without contacting the app-server, when no thread is bound to the session.
  awaitable<ProviderResult> SendMessage(const ProviderTurn& turn) override;
  awaitable<shared::Result<>> CancelSession(std::string sessionID) override;
  awaitable<ProviderProbeResult> Probe() override;

 private:
  static constexpr std::size_t kMaxThreadBindings = 200'000;

  // Opens a channel, initialised when it is a WebSocket.
  awaitable<shared::Result<ProviderClient::Channel>> open() const;
  // Resumes `codexThreadID`, or starts a thread when it is empty, and runs the turn on it.
  awaitable<ProviderResult> runTurn(const ProviderTurn& turn, std::string codexThreadID);

  void rememberThread(std::string_view sessionID, std::string_view threadID,
                      const std::string& codexThreadID);
  // Empty when neither id is bound.
  std::string lookupThread(std::string_view sessionID, std::string_view threadID);

  const std::string providerID_;
  const ProviderClient client_;

  std::mutex mu_;
  // Codex thread ids by the bridge's session ids and thread ids. Guarded by mu_.
  shared::LruMap<std::string> threads_{kMaxThreadBindings};
};

}  // namespace quillmesh::session
