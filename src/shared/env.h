#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillmesh::shared {

// An immutable set of environment variables: the process's in main, a made-up one in tests.
class Env {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Env() = default;
  explicit Env(Map variables) : variables_(std::move(variables)) {}

  static Env fromProcess();

  // The trimmed value of `key`; `fallback` when it is unset or blank.
  std::string EnvOrDefault(std::string_view key, std::string_view fallback = "") const;

  // A copy without the bridge's own tokens, keys and signing secrets, for a child process.
  Env withoutSecrets() const;

  const Map& variables() const { return variables_; }

 private:
  Map variables_;
};

}  // namespace quillmesh::shared
