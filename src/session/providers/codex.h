#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "session/providers/provider_client.h"
#include "shared/lru_map.h"

namespace quillmesh::session::providers {

// The adapter of a Codex app-server. Each session is bound to one Codex thread, on which its turns
// run one at a time. Over WebSocket an operation waits until its turn has completed, at most
// ProviderLimits::turnWait; over HTTP the reply to "turn/start" is the result.
class codexCompat final : public ProviderCompat {
 public:
  codexCompat(const syncedProvider& provider, const shared::net::Dialer& dialer,
              const ProviderLimits& limits);

  // Always starts a new thread.
  awaitable<ProviderResult> StartSession(const ProviderTurn& turn) override;
  // Refused, without contacting the app-server, when no thread is bound to the session, and while
  // a turn of this adapter still runs on its thread: the app-server would merge the two.
  awaitable<ProviderResult> SendMessage(const ProviderTurn& turn) override;
  // Interrupts the turn that runs on the session's thread; nothing to do when none does. A turn
  // whose id is not known yet is interrupted as soon as it is.
  awaitable<shared::Result<>> CancelSession(std::string sessionID) override;
  awaitable<ProviderProbeResult> Probe() override;

 private:
  static constexpr std::size_t kMaxThreadBindings = 200'000;

  class TurnWait;
  class Claim;

  // A turn of this adapter, from before "turn/start" until it has ended.
  struct RunningTurn {
    std::string turnID;  // empty until the app-server has named it
    bool cancelRequested = false;
  };

  // Opens a channel, initialised when it is a WebSocket.
  awaitable<shared::Result<ProviderClient::Channel>> open() const;
  // Resumes `codexThreadID`, or starts a thread when it is empty, and runs the turn on it.
  awaitable<ProviderResult> runTurn(const ProviderTurn& turn, std::string codexThreadID);
  awaitable<shared::Result<>> interrupt(const std::string& codexThreadID,
                                        const std::string& turnID) const;

  void rememberThread(std::string_view sessionID, std::string_view threadID,
                      const std::string& codexThreadID);
  // Empty when neither id is bound.
  std::string lookupThread(std::string_view sessionID, std::string_view threadID);

  const std::string providerID_;
  const ProviderClient client_;

  std::mutex mu_;
  // Codex thread ids by the bridge's session ids and thread ids. Guarded by mu_.
  shared::LruMap<std::string> threads_{kMaxThreadBindings};
  // By Codex thread id. Guarded by mu_.
  std::unordered_map<std::string, RunningTurn> running_;
};

}  // namespace quillmesh::session::providers
