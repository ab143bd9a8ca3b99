// Checks on URLs and host names that the bridge dials.
#pragma once

#include <boost/url/url_view.hpp>
#include <string_view>

namespace quillmesh::shared {

// Whether Boost.URL 1.81 has read the whole authority of a parsed URL. It ends a host at the end of
// an address, and a port at its last digit, and takes what follows for a path: "ws://1.2.3.4x:80"
// comes out as the host 1.2.3.4 without a port. No URL with an authority really has a path that
// does not begin with "/".
bool urlReadWhole(const boost::urls::url_view& url);

// Whether `host` is an IPv4 address in dotted form, an IPv6 address (without brackets or zone)
// or a DNS host name. A name of several labels must end in one that begins with a
// letter, and a single label must not be a number, since the resolver would read those as
// addresses ("1.2.3.4x", "127.1", "2130706433").
bool isValidHost(std::string_view host);

}  // namespace quillmesh::shared
