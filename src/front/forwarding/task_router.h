#pragma once

#include <memory>
#include <string>
#include <variant>

#include "front/config.h"
#include "front/forwarding/route_store.h"
#include "front/forwarding/topology.h"
#include "shared/net/http_client.h"
#include "shared/net/http_server.h"
#include "shared/rpc.h"

namespace quillmesh::front::forwarding {

inline constexpr std::int64_t defaultDistributedHopLimit = 3;

struct distributedForwardDecision {
  std::string targetNodeID;  // the node that is to handle the request in the end
  std::string nextHopID;     // the node that this one sends it to
  std::string endpoint;      // of the next hop
};

// The three ways of a request: this node handles it, it goes on to a peer, or it must go on and
// cannot, which the client is told with `message`.
struct HandleHere {};
struct Refuse {
  std::string message;
};

// Relays requests to other bridge nodes. Thread-safe; destroy it after the runtime has stopped.
class distributedTaskRouter {
 public:
  // Null when the configuration has this node forward nothing.
  static std::unique_ptr<distributedTaskRouter> newDistributedTaskRouter(
      const BridgeConfig& config, const shared::Env& env, const shared::net::Dialer& dialer);

  // Where a request goes. The node chosen for a session's turn is remembered for its later turns.
  using Decision = std::variant<HandleHere, distributedForwardDecision, Refuse>;
  Decision forwardDecision(const shared::net::Headers& inbound, const shared::RPCRequest& request);

  // Relays the request and answers the client with the peer's reply or an error envelope. False,
  // with nothing written, when this node handles it. A client that disconnects ends the relay.
  shared::awaitable<bool> forward(shared::net::HttpExchange& exchange,
                                  const shared::RPCRequest& request);

 private:
  distributedTaskRouter(const BridgeConfig& config, const shared::Env& env,
                        const shared::net::Dialer& dialer);

  bool fromPeer(const shared::net::Headers& inbound) const;
  Decision decisionForTarget(const std::string& targetNodeID,
                             const shared::net::Headers& inbound) const;
  // The request for the next hop when the request goes on.
  using Outbound = std::variant<HandleHere, shared::net::ClientRequest, Refuse>;
  Outbound outboundRequest(const shared::net::HttpRequest& inbound,
                           const shared::RPCRequest& request);
  shared::net::Headers copyForwardRequestHeaders(const shared::net::Headers& inbound,
                                                 const shared::RPCRequest& request,
                                                 const distributedForwardDecision& decision) const;
  shared::awaitable<void> sweepRoutes();

  Topology topology_;
  const std::string bearer_;  // the forwarding token as an Authorization value; empty for none
  const std::int64_t hopLimit_;
  distributedSessionRouteStore routeStore_;
  const shared::net::HttpClient httpClient_;
};

}  // namespace quillmesh::front::forwarding
