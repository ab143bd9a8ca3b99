// The encoding of device keys and signatures.
#pragma once

#include <string>
#include <string_view>

#include "shared/error.h"

namespace quillmesh::gateway {

// The URL alphabet without padding.
std::string encodeBase64URL(std::string_view bytes);

// Takes either alphabet, with or without padding.
shared::Result<std::string> decodeBase64URL(std::string_view value);

// Takes only what encodeBase64URL writes, with blanks around it.
shared::Result<std::string> decodeRawBase64URL(std::string_view value);

}  // namespace quillmesh::gateway
