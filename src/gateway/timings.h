#pragma once

#include <chrono>

#include "shared/clock.h"

namespace quillmesh::gateway {

inline constexpr std::chrono::seconds defaultReconnectDelay{2};
inline constexpr std::chrono::seconds defaultConnectTimeout{10};
inline constexpr std::chrono::seconds defaultChallengeWait{2};
inline constexpr std::chrono::seconds defaultRequestTimeout{15};
inline constexpr std::chrono::seconds productionOpenClawGatewayConnectTimeout{60};
inline constexpr std::chrono::seconds productionOpenClawGatewayChallengeTimeout{30};
inline constexpr std::chrono::seconds kConnectReplyTimeout{12};
inline constexpr std::chrono::seconds kGatewayToolTimeout{30};
inline constexpr std::chrono::seconds kHttpToolTimeout{120};
inline constexpr std::chrono::minutes kRetireFailingSessionAfter{10};
inline constexpr std::chrono::seconds kWriteStallTimeout{30};

// The gateway's fixed durations, gathered so that tests can shrink them.
struct Timings {
  shared::Duration reconnectDelay = defaultReconnectDelay;
  shared::Duration connect = defaultConnectTimeout;
  shared::Duration challenge = defaultChallengeWait;
  // These replace the two above once the bridge has used its own session.
  shared::Duration productionConnect = productionOpenClawGatewayConnectTimeout;
  shared::Duration productionChallenge = productionOpenClawGatewayChallengeTimeout;
  shared::Duration connectReply = kConnectReplyTimeout;
  shared::Duration request = defaultRequestTimeout;  // when the caller names no limit
  shared::Duration gatewayTool = kGatewayToolTimeout;
  shared::Duration httpTool = kHttpToolTimeout;
  // A client's session whose attempts have all failed for this long is forgotten.
  shared::Duration retireFailing = kRetireFailingSessionAfter;
  // A gateway that takes no byte of a frame for this long has its connection ended.
  shared::Duration writeStall = kWriteStallTimeout;
};

}  // namespace quillmesh::gateway
