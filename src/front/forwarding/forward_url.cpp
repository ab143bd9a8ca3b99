#include "front/forwarding/forward_url.h"

#include <boost/url/parse.hpp>

#include "shared/text.h"
#include "shared/url.h"

namespace quillmesh::front::forwarding {
namespace {

namespace urls = boost::urls;

bool privateV4(unsigned char first, unsigned char second) {
  return first == 127 || first == 10 || (first == 172 && (second & 0xF0) == 16) ||
         (first == 192 && second == 168) || (first == 169 && second == 254);
}

bool privateV6(const urls::ipv6_address& address) {
  const auto bytes = address.to_bytes();
  if (address.is_v4_mapped()) return privateV4(bytes[12], bytes[13]);
  return address.is_loopback() || (bytes[0] & 0xFE) == 0xFC ||
         (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
}

bool distributedForwardEndpointPrivate(const urls::url_view& endpoint) {
  if (endpoint.scheme_id() != urls::scheme::http) return false;
  switch (endpoint.host_type()) {
    case urls::host_type::ipv4: {
      const auto bytes = endpoint.host_ipv4_address().to_bytes();
      return privateV4(bytes[0], bytes[1]);
    }
    case urls::host_type::ipv6:
      return privateV6(endpoint.host_ipv6_address());
    default:
      return endpoint.host() == "localhost";
  }
}

}  // namespace

shared::Result<std::string> distributedForwardURL(std::string_view endpoint,
                                                  std::string_view path) {
  static constexpr char kInsecure[] = "TASK_FORWARD_ENDPOINT_INSECURE: use a private VPN endpoint";
  endpoint = shared::trimRight(shared::trimView(endpoint), "/");
  const auto url = urls::parse_uri(endpoint);
  // An IPv6 address with a zone is a host, but not one that this parser knows.
  if (!url && endpoint.contains("://[") && endpoint.contains("%25")) return shared::fail(kInsecure);
  if (!url || url->encoded_host().empty() || !shared::urlReadWhole(*url)) {
    return shared::fail("TASK_FORWARD_ENDPOINT_INVALID: {}", endpoint);
  }
  if (!distributedForwardEndpointPrivate(*url)) return shared::fail(kInsecure);

  const std::string origin(url->encoded_origin());
  const std::string prefix(url->encoded_path());
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  return fmt::format("{}{}/{}", origin, shared::trimRight(prefix, "/"), path);
}

}  // namespace quillmesh::front::forwarding
