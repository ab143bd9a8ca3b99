#pragma once

#include <string>
#include <string_view>

#include "shared/error.h"

namespace quillmesh::front::forwarding {

// The URL of `path` on a peer's endpoint. Requests carry the forwarding token in the clear, so the
// endpoint must be plain http to localhost or to a loopback, private or link-local address.
shared::Result<std::string> distributedForwardURL(std::string_view endpoint, std::string_view path);

}  // namespace quillmesh::front::forwarding
