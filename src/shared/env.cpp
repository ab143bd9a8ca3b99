/*
 * Copies the process's environment variables into a map of owned strings, so that lookups and the
 * reduced copy for child processes work on that snapshot.
 */
#include "shared/env.h"

#include <unistd.h>

#include "shared/text.h"

namespace quillmesh::shared {
namespace {

// Names are matched exactly, so a new secret must be added here to be left out of the copy.
constexpr const char* kSecretVariables[] = {
    "BRIDGE_ARTIFACT_SIGNING_SECRET",
    "BRIDGE_AUTH_TOKEN",
    "BRIDGE_REVIEW_AUTH_TOKEN",
    "BRIDGE_TASK_FORWARD_TOKEN",
    "LLM_API_KEY",
    "OPENCLAW_TOOLS_TOKEN",
    "QUILLMESH_ARTIFACT_DOWNLOAD_SIGNING_SECRET",
    "QUILLMESH_BRIDGE_TASK_FORWARD_TOKEN",
};

}  // namespace

Env Env::fromProcess() {
  Map variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Splits at the first '=', so a value may contain more of them; of repeated names, emplace
    // keeps the first.
    if (const std::size_t equals = text.find('='); equals != std::string_view::npos) {
      variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  return Env(std::move(variables));
}

// Only the stored value is trimmed; `fallback` is returned as given.
std::string Env::EnvOrDefault(std::string_view key, std::string_view fallback) const {
  const auto found = variables_.find(key);
  const std::string_view value = found == variables_.end() ? "" : trimView(found->second);
  return std::string(value.empty() ? fallback : value);
}

Env Env::withoutSecrets() const {
  Map variables = variables_;
  for (const char* key : kSecretVariables) variables.erase(key);
  return Env(std::move(variables));
}

}  // namespace quillmesh::shared
