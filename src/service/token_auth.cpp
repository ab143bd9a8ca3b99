#include "service/token_auth.h"

#include "shared/crypto.h"
#include "shared/text.h"

namespace quillmesh::service {

StaticTokenAuthService::StaticTokenAuthService(std::string_view expectedToken,
                                               const std::vector<std::string>& extraTokens) {
  const auto keep = [&](std::string_view token) {
    token = shared::trimView(token);
    if (!token.empty()) tokenDigests_.push_back(shared::sha256Digest(token));
  };
  keep(expectedToken);
  for (const std::string& token : extraTokens) keep(token);
}

bool StaticTokenAuthService::ValidateToken(std::string_view token) const {
  if (!enabled()) return true;
  const shared::Sha256Digest digest = shared::sha256Digest(shared::trimView(token));
  // No early exit: the time must not tell which token matched.
  bool accepted = false;
  for (const shared::Sha256Digest& expected : tokenDigests_) {
    accepted |= shared::constantTimeEqualDigests(digest, expected);
  }
  return accepted;
}

bool StaticTokenAuthService::ValidateAuthorizationHeader(std::string_view header) const {
  constexpr std::string_view kScheme = "bearer ";
  header = shared::trimView(header);
  return (shared::startsWithIgnoreCase(header, kScheme) &&
          ValidateToken(header.substr(kScheme.size()))) ||
         ValidateToken(header);
}

}  // namespace quillmesh::service
