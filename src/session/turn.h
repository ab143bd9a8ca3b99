#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session/router/routing_engine.h"
#include "session/session_record.h"
#include "shared/rpc.h"

namespace quillmesh::session {

// One `session.start` or `session.message` that has passed routing. It lives, with the request's
// values and the routing decision that it refers to, until the request has been answered.
struct Turn {
  bool onGateway() const { return routing.TargetID == router::kTargetGateway; }

  std::string_view method;
  const shared::Json& params;
  const shared::TransportSink& notify;
  const router::PlacedRouting& routing;
  std::string turnID;
  std::string threadID;  // the request's, which need not be the session's first
  std::shared_ptr<Session> session;
};

// Sends the object `update`, with its turnId set, as a `session.update`. `notify` may be empty.
inline void emitSessionUpdate(const shared::TransportSink& notify, std::string_view turnID,
                              shared::Json update) {
  if (!notify) return;
  update["turnId"] = turnID;
  notify(shared::NotificationEnvelope("session.update", std::move(update)));
}

}  // namespace quillmesh::session
