#pragma once

#include <string_view>

#include "session/gateway_runner.h"
#include "session/memory/service.h"
#include "session/providers/provider_table.h"

namespace quillmesh::session {

using shared::awaitable;

// Runs the turns of every session, from routing to the normalised result. It has no state of its
// own and is thread-safe. The arguments of a call must outlive it.
class SessionOrchestrator {
 public:
  SessionOrchestrator(const router::RoutingEngine& routingEngine,
                      const providers::ProviderTable& providers, GatewayRunner& gateway,
                      const memory::Service& memoryService, SessionTable& sessions)
      : routingEngine_(routingEngine),
        providers_(providers),
        gateway_(gateway),
        memoryService_(memoryService),
        sessions_(sessions) {}

  // What an exception that escapes a turn becomes, for a caller that answers it rather than
  // catching it. A cancellation is never answered: it goes on to the caller.
  using FailureAnswer = shared::RPCResult (*)(std::string_view method,
                                              const std::exception& thrown);

  // Runs a "session.start" or "session.message", sending its progress to `notify`, which may be
  // empty. A turn that routing refuses or cannot place makes no session and sends nothing. An
  // exception goes on to the caller unless `answer` is given. When `text` is given, it receives
  // the JSON text of a result that the session keeps, as writeJson writes it, and stays empty for
  // any other outcome; it must outlive the call.
  awaitable<shared::RPCResult> Process(std::string_view method, const shared::Json& params,
                                       const shared::TransportSink& notify,
                                       FailureAnswer answer = nullptr,
                                       std::string* text = nullptr) const;

  // Marks the session's task cancelled and tells its provider, whose answer does not matter. Does
  // nothing for a session that never ran a single-agent turn.
  awaitable<shared::RPCResult> cancelSession(const shared::Json& params) const;

  // Forgets the session. Its provider is not told, and a turn in progress runs on.
  shared::Json closeSession(const shared::Json& params) const;

 private:
  Turn beginTurn(std::string_view method, const shared::Json& params,
                 const shared::TransportSink& notify, const router::PlacedRouting& routing) const;
  // Normalises the result of a turn, and gives the coroutine that completes it when that needs a
  // wait; else an empty awaitable. Not a coroutine itself.
  awaitable<void> finish(const Turn& turn, shared::Json& result, std::string* text) const;
  // Completes a finished result whose OpenClaw files are to be exported or whose routing is to be
  // noted for the project.
  awaitable<void> finishAfterWaits(const Turn& turn, shared::Json& result, bool openClaw,
                                   bool noted, std::string* text) const;
  // The call of the turn on its provider's adapter, which the session then remembers; an empty
  // awaitable when there is no such adapter. Not a coroutine, so that the waiting frame need not
  // hold the adapter.
  awaitable<providers::ProviderResult> startOnProvider(const Turn& turn,
                                                       const providers::ProviderTurn& call) const;

  const router::RoutingEngine& routingEngine_;
  const providers::ProviderTable& providers_;
  GatewayRunner& gateway_;
  const memory::Service& memoryService_;
  SessionTable& sessions_;
};

}  // namespace quillmesh::session
