// Where skills that the client lacks come from. Neither operation fails: whatever goes wrong gives
// no candidates. Both are thread-safe, and their arguments must outlive the call.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "session/router/skills/candidate.h"
#include "shared/env.h"
#include "shared/runtime.h"

namespace quillmesh::session::router::skills {

class Finder {
 public:
  virtual ~Finder() = default;

  // The skills that could serve the prompt, each once.
  virtual shared::awaitable<Candidates> Find(std::string_view prompt) const = 0;

  // What Find() gives, for a finder that knows it without a wait; none otherwise.
  virtual std::optional<Candidates> findNow(std::string_view /*prompt*/) const {
    return std::nullopt;
  }
};

class Installer {
 public:
  virtual ~Installer() = default;

  // Gives the skills that it has installed.
  virtual shared::awaitable<Candidates> Install(const Candidates& candidates) const = 0;
};

// Asks the command of ACP_FIND_SKILLS_BIN, then the built-in catalog. A run of the command is
// killed after `limit`.
std::unique_ptr<Finder> NewDefaultFinder(shared::Runtime& runtime, const shared::Env& env,
                                         shared::Duration limit);

// Runs the command of ACP_INSTALL_SKILL_BIN in the same way; without one it installs nothing.
std::unique_ptr<Installer> NewDefaultInstaller(shared::Runtime& runtime, const shared::Env& env,
                                               shared::Duration limit);

}  // namespace quillmesh::session::router::skills
