// How the bridge reaches a single-agent provider, whatever protocol that speaks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "shared/json.h"
#include "shared/net/dialer.h"

namespace quillmesh::session::providers {

using shared::awaitable;

// One entry of the provider catalog.
struct syncedProvider {
  std::string ProviderID;
  std::string Label;
  std::string Endpoint;             // as configured
  std::string AuthorizationHeader;  // empty for none

  bool Enabled() const { return !Endpoint.empty(); }
};

struct ProviderLimits {
  shared::Duration httpCall = std::chrono::seconds(300);   // for a whole exchange
  shared::Duration frameWait = std::chrono::seconds(300);  // for the next WebSocket message
  // For a whole Codex turn over WebSocket, however busy the connection is.
  shared::Duration turnWait = std::chrono::hours(1);
  // For interrupting a Codex turn that has failed or run out of time.
  shared::Duration interruptWait = std::chrono::seconds(10);
  // Of a response body, of one WebSocket message, and of the text streamed during one call.
  std::size_t maxBytes = 64 << 20;
};

struct ProviderProbeResult {
  bool Available = false;
  std::string Status;  // "ok", or why the probe failed
};

// Takes the params of one progress update. May be empty.
using SessionNotificationSink = std::function<void(shared::Json update)>;

// One turn as an adapter sees it. What it refers to outlives the adapter's call.
struct ProviderTurn {
  std::string_view sessionID;
  std::string_view threadID;
  const shared::Json& params;
  SessionNotificationSink sink;
};

// The provider no longer holds the conversation that a message is meant to continue.
struct sessionContinuationUnavailableError {
  std::string providerID;
  std::string sessionID;
  std::string threadID;
  std::string reason;
};

// The refusal is held by pointer: every frame that waits on a provider's result has room for it.
using ProviderError =
    std::variant<shared::Error, std::unique_ptr<const sessionContinuationUnavailableError>>;
// The provider's result, always an object.
using ProviderResult = std::expected<shared::Json, ProviderError>;

// The adapter of one provider. It serves all of that provider's sessions at once: calls may
// overlap. Every wait of its calls is bounded by its ProviderLimits.
class ProviderCompat {
 public:
  virtual ~ProviderCompat() = default;

  // Begin and continue the provider's conversation. The turn's sink, which may be empty, is called
  // in the caller's coroutine, in the order of the provider's updates, and never after the call has
  // returned. Fail with the error of the call or of the provider's answer, or, for a message, with
  // sessionContinuationUnavailableError.
  virtual awaitable<ProviderResult> StartSession(const ProviderTurn& turn) = 0;
  virtual awaitable<ProviderResult> SendMessage(const ProviderTurn& turn) = 0;

  // Asks the provider to stop the session's current work; fails with the error of that call.
  virtual awaitable<shared::Result<>> CancelSession(std::string sessionID) = 0;

  // Whether the provider answers a call of its protocol; never fails, and has no deadline of its
  // own beyond the ProviderLimits.
  virtual awaitable<ProviderProbeResult> Probe() = 0;
};

// A peer agent adapter for "opencode", "gemini" and "hermes", a Codex adapter for any other id.
// Never fails: an endpoint that is no URL fails the adapter's calls.
std::unique_ptr<ProviderCompat> newProviderCompat(const syncedProvider& provider,
                                                  const shared::net::Dialer& dialer,
                                                  const ProviderLimits& limits = {});

// The provider's URL with a path that ends "/acp" for WebSocket and "/acp/rpc" for HTTP. "opencode"
// and "gemini" are moved from ws to http. Text that is no URL stays as it is.
std::string resolveSingleAgentForwardEndpoint(const syncedProvider& provider);

}  // namespace quillmesh::session::providers
