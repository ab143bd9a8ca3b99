#include "front/capability_catalog.h"

namespace quillmesh::front {

using shared::Json;

void CapabilityCatalog::addProvider(std::string_view id, std::string_view label, bool available,
                                    std::string_view status) {
  const bool adapted = id == "gemini" || id == "hermes";
  providerCatalog_.push_back({{"providerId", id},
                              {"label", label},
                              {"targets", Json::array({"agent"})},
                              {"category", adapted ? "protocol-adapter" : "native"}});
  providerProbeSummary_.push_back(
      {{"providerId", id}, {"available", available}, {"status", status}});
}

Json CapabilityCatalog::Get() const {
  const Json openClaw = {{"providerId", "openclaw"},
                         {"label", "OpenClaw"},
                         {"targets", Json::array({"gateway"})},
                         {"providerDisplay", {{"logoEmoji", "\U0001F99E"}}}};
  Json answer = {{"providerCatalog", providerCatalog_},
                 {"gatewayProviders", Json::array({openClaw})},
                 {"availableExecutionTargets", Json::array({"agent", "gateway"})}};
  Json capabilities = answer;
  capabilities["single_agent"] = true;
  capabilities["multi_agent"] = false;
  answer["capabilities"] = std::move(capabilities);
  answer["singleAgent"] = true;
  answer["multiAgent"] = false;
  answer["providerProbeSummary"] = providerProbeSummary_;
  return answer;
}

}  // namespace quillmesh::front
