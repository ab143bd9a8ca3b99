#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/crypto.h"

namespace quillmesh::service {

// Checks bearer tokens against a fixed set, in constant time. With an empty set everything passes.
// Immutable, so thread-safe.
class StaticTokenAuthService {
 public:
  // Blank tokens configure nothing.
  explicit StaticTokenAuthService(std::string_view expectedToken,
                                  const std::vector<std::string>& extraTokens = {});

  bool enabled() const { return !tokenDigests_.empty(); }

  bool ValidateToken(std::string_view token) const;

  // Accepts a token bare or after "Bearer " in any letter case.
  bool ValidateAuthorizationHeader(std::string_view header) const;

 private:
  // Each token's sha256(), hashed once instead of at every comparison.
  std::vector<shared::Sha256Digest> tokenDigests_;
};

}  // namespace quillmesh::service
