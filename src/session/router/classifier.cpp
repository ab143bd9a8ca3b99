#include "session/router/classifier.h"

#include "session/router/routing_engine.h"
#include "shared/args.h"
#include "shared/keywords.h"

namespace quillmesh::session::router {
namespace {

using shared::normalize;
constexpr char kDefaultModel[] = "gpt-4o";
constexpr char kInstruction[] =
    "Classify the user task into exactly one label: single-agent or gateway. Return only the "
    "label.";

std::vector<ChatMessage> conversation(std::string_view prompt) {
  return {{"system", kInstruction}, {"user", std::string(prompt)}};
}

std::string normalizeClassifierLabel(std::string_view reply) {
  const std::string text = normalize(reply);
  for (const char* label : {kTargetSingleAgent, kTargetGateway}) {
    if (text.contains(label)) return label;
  }
  return "";
}

}  // namespace

LLMClassifier::LLMClassifier(const shared::net::Dialer& dialer, const shared::Env& env,
                             shared::Duration limit)
    : dialer_(dialer),
      configured_{NormalizeBaseURL(env.EnvOrDefault("LLM_BASE_URL")),
                  env.EnvOrDefault("LLM_API_KEY")},
      model_(env.EnvOrDefault("ACP_ROUTING_MODEL", kDefaultModel)),
      limit_(limit) {}

// The bridge's key goes only to the bridge's endpoint: a client could collect it at any other.
ModelEndpoint LLMClassifier::endpointFor(const ClassificationRequest& request) const {
  std::string key(request.AIGatewayAPIKey);
  if (!request.AIGatewayBaseURL.empty()) {
    return {NormalizeBaseURL(request.AIGatewayBaseURL), std::move(key)};
  }
  return key.empty() ? configured_ : ModelEndpoint{configured_.baseURL, std::move(key)};
}

shared::awaitable<std::string> LLMClassifier::Classify(ClassificationRequest request) const {
  const ModelEndpoint endpoint = endpointFor(request);
  if (endpoint.apiKey.empty()) co_return "";
  // A client for each call, so that no connection to a host that a request named stays pooled.
  const shared::net::HttpClient client = shared::net::NewHTTPClient(dialer_, limit_);
  const std::vector<ChatMessage> messages = conversation(request.Prompt);
  const auto reply = co_await CallOpenAICompatibleCtx(client, endpoint, model_, messages);
  co_return normalizeClassifierLabel(reply.value_or(""));
}

}  // namespace quillmesh::session::router
