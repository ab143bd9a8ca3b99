#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"
#include "shared/runtime.h"

namespace quillmesh::shared::net {

using Addresses = std::vector<boost::asio::ip::address>;

// None unless `text` is an IPv4 or IPv6 address.
std::optional<boost::asio::ip::address> parseAddress(std::string_view text);

// The addresses of a host, at least one, in the system's order of preference. `host` must outlive
// the call, which can be cancelled.
awaitable<Result<Addresses>> resolve(Runtime& runtime, const std::string& host);

}  // namespace quillmesh::shared::net
