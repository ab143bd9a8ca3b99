#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmesh::shared {

// The 32 raw bytes of the digest.
std::string sha256(std::string_view data);

// Compares secrets in a time that reveals neither their content nor where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view data);

// The standard alphabet with padding.
std::string base64Encode(std::string_view data);

}  // namespace quillmesh::shared
