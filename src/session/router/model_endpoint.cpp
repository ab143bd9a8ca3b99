/*
 * Sends one chat completion request over HTTP and turns the reply into either a text or an error.
 * CallOpenAICompatibleCtx builds the request from the endpoint, the model and the messages, waits
 * for the client, then has firstChoice read the reply. A failure at one step ends the call with an
 * error result, so a text in hand means that status, JSON and content all passed.
 */
#include "session/router/model_endpoint.h"

#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::session::router {
namespace {

using shared::Json;

constexpr int kMaxTokens = 4096;
// 4 << 20 is 4,194,304 bytes, the limit handed to the client with the request.
constexpr std::size_t kMaxAnswerBytes = 4 << 20;

shared::net::ClientRequest chatRequest(const ModelEndpoint& endpoint, const std::string& model,
                                       const std::vector<ChatMessage>& messages) {
  Json body = {{"model", model}, {"max_tokens", kMaxTokens}, {"stream", false}};
  // `list` refers into `body`, so no key may be added to `body` while messages are being appended.
  Json& list = body["messages"] = Json::array();
  for (const auto& [role, content] : messages)
    list.push_back({{"role", role}, {"content", content}});

  shared::net::ClientRequest request;
  // Trailing slashes go first: a base ending "/v1/" gives "/v1/chat/completions", without a double
  // slash.
  request.url = fmt::format("{}/chat/completions", shared::trimRight(endpoint.baseURL, "/"));
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Authorization", "Bearer " + endpoint.apiKey);
  request.body = shared::writeJson(body);
  return request;
}

shared::Result<std::string> firstChoice(const shared::net::ClientResponse& response) {
  // Tested before parsing, since an error reply need not be JSON; its body is quoted as plain
  // text.
  if (response.status < 200 || response.status > 299) {
    return shared::fail("api error {}: {}", response.status, shared::trimView(response.body));
  }
  const shared::Result<Json> answer = shared::parseJsonObject(response.body);
  if (!answer) return shared::errorOf(answer);
  const Json& choices = shared::ListArg(*answer, "choices");
  if (choices.empty()) return shared::fail("missing choices in response");
  std::string content = shared::StringArg(shared::member(choices.front(), "message"), "content");
  if (content.empty()) return shared::fail("empty response content");
  return content;
}

}  // namespace

std::string NormalizeBaseURL(std::string_view raw) {
  const std::string_view url = shared::trimView(raw);
  if (url.empty()) return std::string(kDefaultModelBaseURL);
  if (url.ends_with("/v1")) return std::string(url);
  return std::string(shared::trimRight(url, "/")) + "/v1";
}

shared::awaitable<shared::Result<std::string>> CallOpenAICompatibleCtx(
    const shared::net::HttpClient& client, const ModelEndpoint& endpoint, const std::string& model,
    const std::vector<ChatMessage>& messages) {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  shared::net::ClientRequest request = chatRequest(endpoint, model, messages);
  const auto response = co_await client.send(std::move(request), kMaxAnswerBytes);
  if (!response) co_return shared::errorOf(response);
  co_return firstChoice(*response);
}

}  // namespace quillmesh::session::router
