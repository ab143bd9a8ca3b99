// JSON-RPC requests, errors and the envelopes that the bridge puts around every message.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/json.h"

namespace quillmesh::shared {

namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternal = -32603;
// Missing authorisation, provider or gateway; a desktop session that did not start.
inline constexpr int kUnavailable = -32001;
inline constexpr int kExecutionFailed = -32002;
// A refused origin or ICE candidate.
inline constexpr int kRefused = -32003;
inline constexpr int kDirectPathDisabled = -32004;
inline constexpr int kForwardFailed = -32060;
}  // namespace rpc_code

struct RPCRequest {
  std::string JSONRPC;
  std::string Type;
  Json ID;             // null when the request has none
  std::string Method;  // as received, untrimmed
  Json Params = Json::object();
};

struct RPCError {
  int Code = 0;
  std::string Message;
  Json Data;  // null when there is none
};

// What an RPC handler answers: a result object or an error.
using RPCResult = std::expected<Json, RPCError>;

inline std::unexpected<RPCError> rpcFail(int code, std::string message, Json data = nullptr) {
  return std::unexpected(RPCError{code, std::move(message), std::move(data)});
}

// Takes one complete notification envelope for the client of a request. It never blocks, may be
// called from any thread and stays callable after the request has been answered. May be empty.
using TransportSink = std::function<void(const Json& envelope)>;

// Fails with "invalid json: ..." or "missing method". Keys match members in any letter case.
Result<RPCRequest> DecodeRPCRequest(std::string_view payload);

// The request as JSON text for a peer node, without its empty members.
std::string encodeRPCRequest(const RPCRequest& request);

Json ResultEnvelope(const Json& id, Json result);
Json ErrorEnvelope(const Json& id, int code, std::string_view message, const Json& data = nullptr);
Json NotificationEnvelope(std::string_view method, Json params);

// The JSON text of the response envelope for either outcome. Equal to writing ResultEnvelope or
// ErrorEnvelope, but a result is neither copied nor encoded twice.
std::string encodeResponse(const Json& id, const RPCResult& outcome);
// The same for a result already written as JSON text.
std::string encodeResultEnvelope(const Json& id, std::string_view result);

}  // namespace quillmesh::shared
