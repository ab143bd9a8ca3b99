#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/env.h"
#include "shared/net/http_server.h"

namespace quillmesh::front {

// ACP_ALLOWED_ORIGINS; by default the product's web origin (BRIDGE_WEB_ORIGIN) and local pages.
std::vector<std::string> loadAllowedOrigins(const shared::Env& env);

// A blank origin and an empty list admit all. An entry that ends ":*" admits any port; any other
// must match exactly.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins);

// Adds the CORS headers when `origin`, the request's trimmed "Origin", is an allowed one.
void ApplyCORS(shared::net::HttpExchange& exchange, std::string_view origin,
               const std::vector<std::string>& allowedOrigins);

}  // namespace quillmesh::front
