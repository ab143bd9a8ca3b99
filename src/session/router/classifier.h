#pragma once

#include <string>
#include <string_view>

#include "session/router/model_endpoint.h"
#include "shared/env.h"

namespace quillmesh::session::router {

// Trimmed texts that outlive the call; the endpoint and the key are the request's own, or empty.
struct ClassificationRequest {
  std::string_view Prompt;
  std::string_view AIGatewayBaseURL;
  std::string_view AIGatewayAPIKey;
};

class Classifier {
 public:
  virtual ~Classifier() = default;

  // kTargetSingleAgent or kTargetGateway; empty, for whatever reason, when it cannot tell.
  // Thread-safe.
  virtual shared::awaitable<std::string> Classify(ClassificationRequest request) const = 0;
};

// Asks the model of ACP_ROUTING_MODEL at LLM_BASE_URL with LLM_API_KEY, or at the request's own
// endpoint. Without a key for the endpoint it makes no call.
class LLMClassifier final : public Classifier {
 public:
  // `limit` bounds each whole exchange.
  LLMClassifier(const shared::net::Dialer& dialer, const shared::Env& env, shared::Duration limit);

  shared::awaitable<std::string> Classify(ClassificationRequest request) const override;

 private:
  ModelEndpoint endpointFor(const ClassificationRequest& request) const;

  const shared::net::Dialer& dialer_;
  const ModelEndpoint configured_;
  const std::string model_;
  const shared::Duration limit_;
};

}  // namespace quillmesh::session::router
