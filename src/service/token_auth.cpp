#include "service/token_auth.h"

#include "shared/crypto.h"
#include "shared/text.h"

namespace quillmesh::service {

StaticTokenAuthService::StaticTokenAuthService(std::string_view expectedToken,
                                               const std::vector<std::string>& extraTokens) {
  expectedTokens_.push_back(shared::trim(expectedToken));
  for (const std::string& token : extraTokens) expectedTokens_.push_back(shared::trim(token));
  std::erase(expectedTokens_, "");
}

bool StaticTokenAuthService::ValidateToken(std::string_view token) const {
  token = shared::trimView(token);
  // No early exit: the time must not tell which token matched.
  bool accepted = !enabled();
  for (const std::string& expected : expectedTokens_) {
    accepted |= shared::constantTimeEquals(token, expected);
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
