#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillmesh::shared {

using QueryValues = std::map<std::string, std::string, std::less<>>;

// The first value of each parameter in the query of a request target, form-decoded ("+" stands
// for a blank). A pair whose name or value holds a malformed escape counts as absent.
QueryValues firstQueryValues(std::string_view target);

}  // namespace quillmesh::shared
