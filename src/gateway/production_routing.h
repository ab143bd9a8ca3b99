// Which gateway an openclaw connect reaches: the configured one, else the one on this host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/connect_request.h"
#include "gateway/errors.h"

namespace quillmesh::gateway {

// In any case and with blanks around it; an empty mode is not.
bool isOpenClawMode(std::string_view mode);

// How the bridge's own session describes itself, before routing.
ConnectRequest bridgeClientRequest();

class ProductionRouting {
 public:
  // A `gatewayURL` that is empty, does not parse or has no host leaves endpoints and tokens alone.
  // One whose host is no valid host name or address is logged, and refuses every openclaw connect.
  ProductionRouting(std::string_view gatewayURL, std::string sharedToken);

  // In openclaw mode, lets the configured gateway and its token replace the request's own, fills in
  // a missing host or port and, for the production gateway, sets the reported address. Other modes
  // pass unchanged.
  Outcome<ConnectRequest> applyProductionGatewayRouting(ConnectRequest request) const;

  // The routed request of the bridge's own session, still without an identity. Routed once, when
  // constructed: every turn on the gateway asks for it.
  const Outcome<ConnectRequest>& productionRequest() const { return production_; }

  // Whether a routed request reaches the same gateway as the bridge's own session.
  bool reachesProductionGateway(const ConnectRequest& request) const;

 private:
  std::optional<Endpoint> configured_;
  std::optional<GatewayError> configuredRefusal_;
  std::string sharedToken_;
  std::string reportedAddress_;
  Outcome<ConnectRequest> production_;  // after the members that route it
};

}  // namespace quillmesh::gateway
