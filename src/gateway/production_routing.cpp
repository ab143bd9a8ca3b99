#include "gateway/production_routing.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <limits>

#include "shared/log.h"
#include "shared/targets.h"
#include "shared/text.h"
#include "shared/url.h"
#include "shared/url_escape.h"

namespace quillmesh::gateway {
namespace {

namespace urls = boost::urls;
using shared::trimView;

constexpr char kBuiltInHost[] = "127.0.0.1";
constexpr std::int64_t kBuiltInPort = 18789;

std::int64_t standardPort(bool tls) { return tls ? 443 : 80; }

bool isBuiltInHost(std::string_view host) {
  host = trimView(host);
  return host == kBuiltInHost || host == "localhost";
}

struct GatewayURL {
  std::string scheme;  // lower case
  std::string host;
  std::string port;  // digits, or empty
  std::string path;  // escaped
  bool validHost = true;

  bool tls() const { return scheme == "https" || scheme == "wss"; }
};

std::optional<GatewayURL> parseGatewayURL(std::string_view raw) {
  // People write blanks and accents into paths, and the parser takes neither.
  const std::string text = shared::escapeForURL(trimView(raw), "/?#[]%");
  const auto url = urls::parse_uri_reference(text);
  if (!url) return std::nullopt;
  std::string host = url->host_address();
  if (host.empty() || host.contains(' ')) return std::nullopt;
  const bool validHost = shared::urlReadWhole(*url) && shared::isValidHost(host);
  return GatewayURL{.scheme = shared::toLower(url->scheme()),
                    .host = std::move(host),
                    .port = url->port(),
                    .path = std::string(url->encoded_path()),
                    .validHost = validHost};
}

std::optional<Endpoint> configuredEndpoint(std::string_view gatewayURL) {
  const auto url = parseGatewayURL(gatewayURL);
  if (!url || !url->validHost) return std::nullopt;
  // Too many digits must fail to connect, like any other port out of range.
  constexpr auto kOutOfRange = std::numeric_limits<std::int64_t>::max();
  const auto port = url->port.empty() ? 0 : shared::parseInteger(url->port).value_or(kOutOfRange);
  return Endpoint{.Host = url->host,
                  .Port = port > 0 ? port : standardPort(url->tls()),
                  .TLS = url->tls(),
                  .Path = url->path};
}

Endpoint withDefaultOpenClawGatewayEndpoint(Endpoint endpoint) {
  if (trimView(endpoint.Host).empty()) endpoint.Host = kBuiltInHost;
  if (endpoint.Port <= 0) {
    endpoint.Port = isBuiltInHost(endpoint.Host) ? kBuiltInPort : standardPort(endpoint.TLS);
  }
  return endpoint;
}

// "host:port" of a URL, or the host alone when neither the URL nor its scheme gives a port. Empty
// when it has no host.
std::string publicEndpointAddressLabel(std::string_view raw) {
  const auto url = parseGatewayURL(raw);
  if (!url) return "";
  if (!url->port.empty()) return url->host + ':' + url->port;
  const bool knownScheme = url->tls() || url->scheme == "http" || url->scheme == "ws";
  return knownScheme ? fmt::format("{}:{}", url->host, standardPort(url->tls())) : url->host;
}

std::string resolveGatewayReportedRemoteAddress(std::string_view gatewayURL) {
  return trimView(gatewayURL).empty() ? fmt::format("{}:{}", kBuiltInHost, kBuiltInPort)
                                      : publicEndpointAddressLabel(gatewayURL);
}

}  // namespace

bool isOpenClawMode(std::string_view mode) { return shared::isOpenClawProvider(mode); }

ProductionRouting::ProductionRouting(std::string_view gatewayURL, std::string sharedToken)
    : configured_(configuredEndpoint(gatewayURL)),
      sharedToken_(std::move(sharedToken)),
      reportedAddress_(resolveGatewayReportedRemoteAddress(gatewayURL)) {
  // Going to the gateway on this host instead would hide the mistake.
  if (const auto url = parseGatewayURL(gatewayURL); url && !url->validHost) {
    configuredRefusal_ =
        GatewayError{"the configured gateway URL names no valid host name or IP address",
                     code::kInvalidEndpoint};
    shared::logf("level=error component=gateway event=gateway_url_refused error={}",
                 shared::quote(configuredRefusal_->Message));
  }
  production_ = applyProductionGatewayRouting(bridgeClientRequest());
}

Outcome<ConnectRequest> ProductionRouting::applyProductionGatewayRouting(
    ConnectRequest request) const {
  if (!isOpenClawMode(request.Mode)) return request;
  if (configuredRefusal_) return std::unexpected(*configuredRefusal_);
  if (configured_) {
    request.Endpoint = *configured_;
    request.Auth.Token = sharedToken_;
    request.Auth.Password.clear();
    request.ConnectAuthMode = "shared-token";
    request.ConnectAuthFields = {"token"};
    request.ConnectAuthSources = {"bridge"};
    request.HasSharedAuth = !sharedToken_.empty();
  }
  request.Endpoint = withDefaultOpenClawGatewayEndpoint(std::move(request.Endpoint));
  // Another gateway reports the address that was dialled.
  request.ReportedRemoteAddress = reachesProductionGateway(request) ? reportedAddress_ : "";
  return request;
}

ConnectRequest bridgeClientRequest() {
  return {.RuntimeID = kProductionRuntimeID,
          .Mode = kOpenClawMode,
          .ClientID = "openclaw-macos",
          .Locale = "en_US",
          .UserAgent = "quillmesh-bridge",
          .PackageInfo = {.AppName = "QuillMesh Bridge",
                          .PackageName = "quillmesh-bridge",
                          .Version = "bridge",
                          .BuildNumber = "0"},
          .DeviceInfo = {.Platform = "macos", .DeviceFamily = "Mac", .ModelIdentifier = "Mac14,5"}};
}


bool ProductionRouting::reachesProductionGateway(const ConnectRequest& request) const {
  if (!isOpenClawMode(request.Mode)) return false;
  if (configured_) return sameEndpoint(request.Endpoint, *configured_);
  // The built-in gateway goes by both names of this host.
  const std::string& host = request.Endpoint.Host;
  return isBuiltInHost(host) && sameEndpoint(request.Endpoint, {host, kBuiltInPort});
}

}  // namespace quillmesh::gateway
