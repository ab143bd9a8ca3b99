#include "shared/url_escape.h"

#include <fmt/format.h>

#include <boost/url/rfc/pchars.hpp>

namespace quillmesh::shared {

std::string escapeForURL(std::string_view text, std::string_view kept) {
  std::string out;
  for (const char c : text) {
    if (boost::urls::pchars(c) || kept.contains(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace quillmesh::shared
