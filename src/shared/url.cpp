#include "shared/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/text.h"

namespace quillmesh::shared {
namespace {

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLabel(std::string_view label) {
  const auto fits = [](char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '_'; };
  return !label.empty() && label.size() <= kMaxLabelBytes && std::ranges::all_of(label, fits) &&
         !label.starts_with('-') && !label.ends_with('-');
}

}  // namespace

bool urlReadWhole(const boost::urls::url_view& url) {
  return !url.has_authority() || url.encoded_path().empty() || url.encoded_path().starts_with('/');
}

bool isValidHost(std::string_view host) {
  const std::string text(host);
  if (in6_addr parsed; host.contains(':')) return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
  if (in_addr parsed; ::inet_pton(AF_INET, text.c_str(), &parsed) == 1) return true;

  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  const std::vector<std::string_view> labels = split(name, '.');
  if (!std::ranges::all_of(labels, isLabel)) return false;
  if (labels.size() > 1) return isLetter(labels.back().front());
  in_addr number;
  return ::inet_aton(text.c_str(), &number) == 0;
}

}  // namespace quillmesh::shared
