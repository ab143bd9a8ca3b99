#pragma once

#include <string>
#include <string_view>

#include "shared/net/http_server.h"
#include "shared/rpc.h"

namespace quillmesh::shared::net {

// Answers with a JSON text and a line feed.
inline void writeJsonResponse(HttpExchange& exchange, int status, std::string json) {
  exchange.responseHeaders().set("Content-Type", "application/json");
  json += '\n';
  exchange.respond(status, std::move(json));
}

// Answers with an error envelope; `requestID` is null before a request has been decoded.
inline void WriteJSONError(HttpExchange& exchange, const Json& requestID, int status, int code,
                           std::string_view message) {
  writeJsonResponse(exchange, status, writeJson(ErrorEnvelope(requestID, code, message)));
}

}  // namespace quillmesh::shared::net
