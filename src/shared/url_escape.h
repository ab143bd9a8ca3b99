#pragma once

#include <string>
#include <string_view>

namespace quillmesh::shared {

// Percent-encodes every byte that may not stand in a segment of a URL's path, except those of
// `kept`. Unlike Boost.URL's encoder it can keep '%', which leaves existing escapes as they are.
std::string escapeForURL(std::string_view text, std::string_view kept);

}  // namespace quillmesh::shared
