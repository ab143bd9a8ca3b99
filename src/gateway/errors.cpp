#include "gateway/errors.h"

#include "gateway/frames.h"
#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::gateway {
namespace {

using shared::Json;

bool isOneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  code = shared::trimView(code);
  return std::ranges::any_of(codes,
                             [&](auto known) { return shared::equalsIgnoreCase(code, known); });
}

bool mentions(const GatewayError& error, std::string_view words) {
  return shared::toLower(error.Message).contains(words);
}

}  // namespace

Json GatewayError::Map() const {
  Json object = {{"message", Message}};
  if (!Code.empty()) object["code"] = Code;
  if (!Details.empty()) object["details"] = Details;
  return object;
}

std::string GatewayError::DetailCode() const {
  const Json& value = shared::member(Details, "code");
  return value.is_string() ? value.get<std::string>() : "";
}

GatewayError parseRemoteError(const Json& errorPayload) {
  return {.Message = textAt(errorPayload, "message", "gateway request failed"),
          .Code = textAt(errorPayload, "code"),
          .Details = shared::AsMap(shared::member(errorPayload, "details"))};
}

std::string describeCode(const GatewayError& error) {
  return "code: " + firstNonEmpty({error.Code, "unknown"});
}

std::string describeCodes(const GatewayError& error) {
  return describeCode(error) + " | detail: " + firstNonEmpty({error.DetailCode(), "none"});
}

std::string describeError(const GatewayError& error) {
  return describeCodes(error) + " | message: " + error.Message;
}

bool shouldAutoReconnectForCodes(std::string_view code, std::string_view detailCode) {
  return !isOneOf(code, {"INVALID_REQUEST", "UNAUTHORIZED", "NOT_PAIRED", "AUTH_REQUIRED"}) &&
         !isOneOf(detailCode,
                  {"AUTH_REQUIRED", "AUTH_UNAUTHORIZED", "AUTH_TOKEN_MISSING",
                   "AUTH_TOKEN_MISMATCH", "AUTH_PASSWORD_MISSING", "AUTH_PASSWORD_MISMATCH",
                   "AUTH_DEVICE_TOKEN_MISMATCH", "PAIRING_REQUIRED", "DEVICE_IDENTITY_REQUIRED",
                   "CONTROL_UI_DEVICE_IDENTITY_REQUIRED"});
}

bool isInvalidHandshakeGatewayError(const GatewayError& error) {
  return isOneOf(error.Code, {code::kInvalidHandshake}) || mentions(error, "invalid handshake") ||
         mentions(error, "first request must be connect");
}

bool isOpenClawRetryableGatewayError(const GatewayError& error) {
  return isOneOf(error.Code, {code::kSocketClosed, code::kSocketFailure, code::kOffline}) ||
         mentions(error, "socket closed") || isInvalidHandshakeGatewayError(error);
}

shared::RPCError gatewayRPCError(const GatewayError& error, std::string_view fallback) {
  shared::RPCError mapped{.Code = shared::rpc_code::kExecutionFailed};
  if (isOpenClawRetryableGatewayError(error)) {
    mapped.Message =
        "OPENCLAW_GATEWAY_SOCKET_CLOSED: OpenClaw gateway connection closed during task execution";
    mapped.Data = {{"code", "OPENCLAW_GATEWAY_SOCKET_CLOSED"},
                   {"originalCode", error.Code},
                   {"originalError", error.Message}};
    return mapped;
  }
  mapped.Message = firstNonEmpty({error.Message, fallback});
  if (!error.Code.empty()) mapped.Data = {{"code", error.Code}};
  return mapped;
}

}  // namespace quillmesh::gateway
