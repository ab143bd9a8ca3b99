// What makes a request a gateway submission, and what its event stream shows.
#pragma once

#include <optional>
#include <string_view>

#include "shared/rpc.h"

namespace quillmesh::front {

inline constexpr std::size_t openClawGatewayMaxNotificationBytes = 65536;

// The transform of /gateway/openclaw: writes explicit gateway routing into the params. Returns the
// refusal, leaving the request untouched, for another method or a conflicting routing hint.
std::optional<shared::RPCError> forceOpenClawGatewayRequest(shared::RPCRequest& request);

// Whether the params explicitly ask for the gateway and not for a single agent.
bool requestUsesOpenClawGatewaySubmit(const shared::Json& params);

// Why an event stream withholds `message`: "raw_gateway_event" or "oversized". Empty when it is to
// be sent; its JSON text is then in `encoded`.
std::string_view gatewaySSEBridgeNotificationDropReason(std::string_view rpcMethod,
                                                        bool openClawGatewayTask,
                                                        const shared::Json& message,
                                                        std::string& encoded);

}  // namespace quillmesh::front
