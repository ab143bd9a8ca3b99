// The errors of the gateway and of the connection to it, and what follows from each.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shared/rpc.h"

namespace quillmesh::gateway {

// The codes that the bridge makes itself; every other one is the gateway's.
namespace code {
inline constexpr char kInvalidRuntimeID[] = "INVALID_RUNTIME_ID";
inline constexpr char kInvalidEndpoint[] = "INVALID_ENDPOINT";
inline constexpr char kOffline[] = "OFFLINE";
inline constexpr char kSocketFailure[] = "SOCKET_FAILURE";
inline constexpr char kRPCTimeout[] = "RPC_TIMEOUT";
inline constexpr char kSocketClosed[] = "SOCKET_CLOSED";
inline constexpr char kSocketReset[] = "SOCKET_RESET";
inline constexpr char kChallengeTimeout[] = "CONNECT_CHALLENGE_TIMEOUT";
inline constexpr char kSignFailed[] = "DEVICE_IDENTITY_SIGN_FAILED";
inline constexpr char kInvalidHandshake[] = "INVALID_HANDSHAKE";
inline constexpr char kSessionLimit[] = "GATEWAY_SESSION_LIMIT";
}  // namespace code

struct GatewayError {
  std::string Message;   // trimmed
  std::string Code;      // trimmed; may be empty
  shared::Json Details;  // an object, or null

  // The error object that clients see.
  shared::Json Map() const;
  // The code inside the details; empty when there is none.
  std::string DetailCode() const;
};

template <typename T>
using Outcome = std::expected<T, GatewayError>;

inline GatewayError offlineError() { return {"gateway not connected", code::kOffline}; }
inline GatewayError socketClosedError() { return {"socket closed", code::kSocketClosed}; }
inline GatewayError socketResetError() { return {"socket reset", code::kSocketReset}; }

// Reads the `error` of a reply frame, whatever its type.
GatewayError parseRemoteError(const shared::Json& errorPayload);

// The codes and the message as log lines show them.
std::string describeCode(const GatewayError& error);
std::string describeCodes(const GatewayError& error);
std::string describeError(const GatewayError& error);

// False for refusals that trying again cannot change, such as a wrong token.
bool shouldAutoReconnectForCodes(std::string_view code, std::string_view detailCode);

// Whether the gateway says that the connection never signed in.
bool isInvalidHandshakeGatewayError(const GatewayError& error);

// Whether the error means a lost or unusable connection rather than a refused request.
bool isOpenClawRetryableGatewayError(const GatewayError& error);

// The RPC error for a failed gateway request; `fallback` stands in for a blank message.
shared::RPCError gatewayRPCError(const GatewayError& error, std::string_view fallback);

}  // namespace quillmesh::gateway
