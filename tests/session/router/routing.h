// What the tests of routing and project memory share.
#pragma once

#include <gmock/gmock.h>

#include "shared/args.h"
#include "support/bridge_under_test.h"
#include "support/test_server.h"

namespace quillmesh::test {

// A prompt without any keyword.
inline constexpr char kPlainPrompt[] = "tidy this up";

// `env` with the providers of the given variables on offer. Routing never calls them.
inline shared::Env::Map offering(const std::vector<std::string>& variables,
                                 shared::Env::Map env = {}) {
  for (const std::string& name : variables) {
    env[name] = fmt::format("http://127.0.0.1:{}", refusedPort());
  }
  return env;
}

// The decision for a prompt routed automatically, with further members of `routing` and `params`.
inline Json resolve(BridgeUnderTest& bridge, std::string_view prompt, Json routing = Json::object(),
                    Json params = Json::object()) {
  routing.emplace("routingMode", "auto");
  params["routing"] = std::move(routing);
  params["taskPrompt"] = prompt;
  return bridge->result("quillmesh.routing.resolve", std::move(params));
}

// Where a decision sends the turn: "target/provider/gateway provider".
inline std::string placeOf(const Json& decision) {
  return fmt::format("{}/{}/{}", shared::StringArg(decision, "resolvedExecutionTarget"),
                     shared::StringArg(decision, "resolvedProviderId"),
                     shared::StringArg(decision, "resolvedGatewayProviderId"));
}

// A decision's skills: "source [names] install request id".
inline std::string skillsOf(const Json& decision) {
  const std::string requestId = decision.at("skillInstallRequestId");
  EXPECT_EQ(decision.at("needsSkillInstall"), !requestId.empty());
  const Json& names = decision.at("resolvedSkills");
  return fmt::format("{} {}{}{}", shared::StringArg(decision, "skillResolutionSource"),
                     names.is_null() ? "[]" : shared::renderText(names),
                     requestId.empty() ? "" : " ", requestId);
}

}  // namespace quillmesh::test
