#include "front/cors.h"

#include "shared/text.h"

namespace quillmesh::front {
namespace {

// Under a reserved name, so that nobody can come to own the default of an unconfigured bridge.
constexpr std::string_view kDefaultWebOrigin = "https://app.quillmesh.example";

std::vector<std::string> ParseAllowedOrigins(std::string_view raw) {
  return shared::splitTrimmed(raw, ',');
}

}  // namespace

std::vector<std::string> loadAllowedOrigins(const shared::Env& env) {
  const std::string defaults = env.EnvOrDefault("BRIDGE_WEB_ORIGIN", kDefaultWebOrigin) +
                               ",http://localhost:*,http://127.0.0.1:*";
  return ParseAllowedOrigins(env.EnvOrDefault("ACP_ALLOWED_ORIGINS", defaults));
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins) {
  origin = shared::trimView(origin);
  if (origin.empty() || allowedOrigins.empty()) return true;
  return std::ranges::any_of(allowedOrigins, [&](std::string_view entry) {
    return entry.ends_with(":*") ? origin.starts_with(entry.substr(0, entry.size() - 1))
                                 : origin == entry;
  });
}

void ApplyCORS(shared::net::HttpExchange& exchange, std::string_view origin,
               const std::vector<std::string>& allowedOrigins) {
  if (origin.empty() || !OriginAllowed(origin, allowedOrigins)) return;

  shared::net::Headers& headers = exchange.responseHeaders();
  headers.set("Access-Control-Allow-Origin", origin);
  headers.set("Access-Control-Allow-Methods", "POST, OPTIONS, GET");
  headers.set("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept");
  headers.set("Access-Control-Max-Age", "600");
  headers.add("Vary", "Origin");
  headers.add("Vary", "Access-Control-Request-Method");
  headers.add("Vary", "Access-Control-Request-Headers");
}

}  // namespace quillmesh::front
