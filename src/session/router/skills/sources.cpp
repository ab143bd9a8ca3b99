#include "session/router/skills/sources.h"

#include "session/router/skills/matching.h"
#include "shared/run_command.h"
#include "shared/text.h"

namespace quillmesh::session::router::skills {
namespace {

using shared::awaitable;
using shared::Json;

constexpr std::size_t kMaxCommandOutputBytes = 4 << 20;

// An outside program that the deployment names. What comes from clients reaches it only as JSON on
// its standard input.
struct SkillCommand {
  shared::Runtime& runtime;
  shared::Env env;
  std::string Binary;  // empty when there is none
  shared::Duration limit;
};

awaitable<Candidates> runSkillCommand(const SkillCommand& skill, std::string payload) {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  shared::Command command{.program = skill.Binary, .env = skill.env};
  const shared::RunLimits limits{skill.limit, kMaxCommandOutputBytes};
  const auto output =
      co_await shared::runCommand(skill.runtime, std::move(command), std::move(payload), limits);
  if (!output) co_return Candidates();
  const auto printed = shared::parseJson(shared::trimView(*output));
  if (!printed) co_return Candidates();
  co_return parseCandidatesPayload(*printed);
}

class CommandFinder final : public Finder {
 public:
  explicit CommandFinder(SkillCommand command) : command_(std::move(command)) {}

  awaitable<Candidates> Find(std::string_view prompt) const override {
    return runSkillCommand(command_, shared::writeJson({{"prompt", shared::trimView(prompt)}}));
  }

 private:
  const SkillCommand command_;
};

class StaticFinder final : public Finder {
 public:
  awaitable<Candidates> Find(std::string_view prompt) const override {
    co_return matchCatalog(prompt);
  }

  std::optional<Candidates> findNow(std::string_view prompt) const override {
    return matchCatalog(prompt);
  }
};

class ChainFinder final : public Finder {
 public:
  ChainFinder(std::unique_ptr<Finder> primary, std::unique_ptr<Finder> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

  awaitable<Candidates> Find(std::string_view prompt) const override {
    Candidates found = co_await primary_->Find(prompt);
    if (found.empty()) found = co_await fallback_->Find(prompt);
    co_return found;
  }

 private:
  const std::unique_ptr<Finder> primary_;
  const std::unique_ptr<Finder> fallback_;
};

class CommandInstaller final : public Installer {
 public:
  explicit CommandInstaller(SkillCommand command) : command_(std::move(command)) {}

  awaitable<Candidates> Install(const Candidates& candidates) const override {
    Json list = Json::array();
    for (const Candidate& candidate : candidates) {
      list.push_back({{"id", candidate.ID},
                      {"label", candidate.Label},
                      {"description", candidate.Description},
                      {"installed", candidate.Installed}});
    }
    return runSkillCommand(command_, shared::writeJson({{"candidates", std::move(list)}}));
  }

 private:
  const SkillCommand command_;
};

}  // namespace

std::unique_ptr<Finder> NewDefaultFinder(shared::Runtime& runtime, const shared::Env& env,
                                         shared::Duration limit) {
  SkillCommand command{runtime, env, env.EnvOrDefault("ACP_FIND_SKILLS_BIN"), limit};
  if (command.Binary.empty()) return std::make_unique<StaticFinder>();
  return std::make_unique<ChainFinder>(std::make_unique<CommandFinder>(std::move(command)),
                                       std::make_unique<StaticFinder>());
}

std::unique_ptr<Installer> NewDefaultInstaller(shared::Runtime& runtime, const shared::Env& env,
                                               shared::Duration limit) {
  return std::make_unique<CommandInstaller>(
      SkillCommand{runtime, env, env.EnvOrDefault("ACP_INSTALL_SKILL_BIN"), limit});
}

}  // namespace quillmesh::session::router::skills
