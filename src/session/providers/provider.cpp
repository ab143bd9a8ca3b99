#include "session/providers/provider.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "session/providers/codex.h"
#include "session/providers/peer_agent.h"
#include "shared/text.h"
#include "shared/url.h"

namespace quillmesh::session::providers {

std::unique_ptr<ProviderCompat> newProviderCompat(const syncedProvider& provider,
                                                  const shared::net::Dialer& dialer,
                                                  const ProviderLimits& limits) {
  const std::string& id = provider.ProviderID;
  if (id == "opencode" || id == "gemini" || id == "hermes") {
    return std::make_unique<externalACPCompat>(provider, dialer, limits);
  }
  return std::make_unique<codexCompat>(provider, dialer, limits);
}

std::string resolveSingleAgentForwardEndpoint(const syncedProvider& provider) {
  std::string endpoint = shared::trim(provider.Endpoint);
  const bool httpOnly = provider.ProviderID == "opencode" || provider.ProviderID == "gemini";
  if (httpOnly && endpoint.starts_with("ws")) endpoint.replace(0, 2, "http");

  const auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed || !shared::urlReadWhole(*parsed)) return endpoint;
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  const bool http = url.scheme().starts_with("http");
  if (http || url.scheme().starts_with("ws")) {
    std::string path(shared::trimRight(std::string(url.encoded_path()), "/"));
    if (http && path.ends_with("/acp/rpc")) path.resize(path.rfind('/'));
    if (!path.ends_with("/acp")) path += "/acp";
    if (http) path += "/rpc";
    url.set_encoded_path(path);
  }
  return url.buffer();
}

}  // namespace quillmesh::session::providers
