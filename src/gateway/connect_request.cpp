#include "gateway/connect_request.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "shared/text.h"
#include "shared/url_escape.h"

namespace quillmesh::gateway {
namespace {

namespace urls = boost::urls;
using shared::trimView;

// Escaped, so that a client's host cannot bring a path or user information into the URL.
std::string escapeHost(std::string_view host) {
  const std::string escaped = urls::encode(host, urls::unreserved_chars + ':');
  return host.contains(':') ? '[' + escaped + ']' : escaped;
}

std::string escapePath(std::string_view path) {
  const bool escapesAreValid = urls::make_pct_string_view(path).has_value();
  return shared::escapeForURL(path, escapesAreValid ? "/%" : "/");
}

std::string joinOrNone(const std::vector<std::string>& items, std::string_view separator) {
  return items.empty() ? "none" : fmt::to_string(fmt::join(items, separator));
}

// Empty for the root, else the trimmed path with a leading slash.
std::string normalizeEndpointPath(std::string_view path) {
  path = trimView(path);
  if (path.empty() || path == "/") return "";
  return (path.starts_with('/') ? "" : "/") + std::string(path);
}

}  // namespace

std::string remoteEndpointURL(const Endpoint& endpoint) {
  return fmt::format("{}://{}:{}{}", endpoint.TLS ? "wss" : "ws",
                     escapeHost(trimView(endpoint.Host)), endpoint.Port,
                     escapePath(normalizeEndpointPath(endpoint.Path)));
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  return trimView(a.Host) == trimView(b.Host) && a.Port == b.Port && a.TLS == b.TLS &&
         normalizeEndpointPath(a.Path) == normalizeEndpointPath(b.Path);
}

bool sameConnectTarget(const ConnectRequest& current, const ConnectRequest& next) {
  return trimView(current.Mode) == trimView(next.Mode) &&
         sameEndpoint(current.Endpoint, next.Endpoint);
}

std::string reportedRemoteAddress(const ConnectRequest& request) {
  std::string address = shared::trim(request.ReportedRemoteAddress);
  if (!address.empty()) return address;
  return fmt::format("{}:{}", request.Endpoint.Host, request.Endpoint.Port);
}

std::string formatConnectAuthSummary(const ConnectRequest& request) {
  return fmt::format("{} | fields: {} | sources: {}", trimView(request.ConnectAuthMode),
                     joinOrNone(request.ConnectAuthFields, ", "),
                     joinOrNone(request.ConnectAuthSources, " · "));
}

}  // namespace quillmesh::gateway
