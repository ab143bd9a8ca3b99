#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/net/http_client.h"

namespace quillmesh::session::router {

inline constexpr std::string_view kDefaultModelBaseURL = "https://api.openai.com/v1";

// A model endpoint's base URL ending "/v1"; kDefaultModelBaseURL for a blank one.
std::string NormalizeBaseURL(std::string_view raw);

struct ModelEndpoint {
  std::string baseURL;
  std::string apiKey;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

// One chat completion, not streamed, from an OpenAI-compatible endpoint, within the time limit of
// `client`. Gives the trimmed text of the first choice, which is never empty. The arguments must
// outlive the call.
shared::awaitable<shared::Result<std::string>> CallOpenAICompatibleCtx(
    const shared::net::HttpClient& client, const ModelEndpoint& endpoint, const std::string& model,
    const std::vector<ChatMessage>& messages);

}  // namespace quillmesh::session::router
