#include "gateway/base64url.h"

#include <algorithm>

#include "shared/crypto.h"
#include "shared/text.h"

namespace quillmesh::gateway {

std::string encodeBase64URL(std::string_view bytes) {
  std::string text = shared::base64Encode(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  std::erase(text, '=');
  return text;
}

shared::Result<std::string> decodeBase64URL(std::string_view value) {
  std::string text(value);
  std::ranges::replace(text, '-', '+');
  std::ranges::replace(text, '_', '/');
  if (const std::size_t rest = text.size() % 4; rest >= 2) text.append(4 - rest, '=');
  return shared::base64Decode(text);
}

shared::Result<std::string> decodeRawBase64URL(std::string_view value) {
  value = shared::trimView(value);
  if (value.find_first_of("+/=") != std::string_view::npos) {
    return shared::fail("not unpadded base64url");
  }
  return decodeBase64URL(value);
}

}  // namespace quillmesh::gateway
