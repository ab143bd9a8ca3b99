#include "shared/env.h"

#include <unistd.h>

#include "shared/text.h"

namespace quillmesh::shared {

Env Env::fromProcess() {
  Map variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (const std::size_t equals = text.find('='); equals != std::string_view::npos) {
      variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  return Env(std::move(variables));
}

std::string Env::EnvOrDefault(std::string_view key, std::string_view fallback) const {
  const auto found = variables_.find(key);
  const std::string_view value = found == variables_.end() ? "" : trimView(found->second);
  return std::string(value.empty() ? fallback : value);
}

}  // namespace quillmesh::shared
