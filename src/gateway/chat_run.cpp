#include "gateway/chat_run.h"

#include "gateway/frames.h"
#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::gateway {
namespace {

using shared::Json;
using shared::member;

bool isAssistant(std::string_view word) { return shared::equalsIgnoreCase(word, "assistant"); }

// A message's content is a text or a list of parts.
std::string extractMessageText(const Json& message) {
  if (member(message, "content").is_string()) return textAt(message, "content");
  std::string text;
  for (const Json& item : shared::ListArg(message, "content")) {
    const std::string part =
        firstNonEmpty({textAt(item, "text"), textAt(item, "thinking"), textAt(item, "content")});
    if (!part.empty()) text.append(text.empty() ? "" : "\n").append(part);
  }
  return text;
}

Json fromChatEvent(const Json& payload) {
  const std::string runID = textAt(payload, "runId");
  const std::string state = textAt(payload, "state");
  if (runID.empty() && state.empty()) return nullptr;

  Json run = {{"runId", runID},
              {"sessionKey", textAt(payload, "sessionKey")},
              {"state", state},
              {"source", "chat"},
              {"terminal", state == "final" || state == "aborted" || state == "error"}};
  const Json& message = member(payload, "message");
  std::string text = isAssistant(textAt(message, "role")) ? extractMessageText(message) : "";
  if (!text.empty()) run["assistantText"] = std::move(text);
  std::string error = textAt(payload, "errorMessage");
  if (!error.empty()) run["errorMessage"] = std::move(error);
  return run;
}

Json fromAgentEvent(const Json& payload) {
  const std::string runID = textAt(payload, "runId");
  const std::string stream = textAt(payload, "stream");
  if (runID.empty() || !isAssistant(stream)) return nullptr;

  const Json& data = member(payload, "data");
  std::string text = textAt(data, "text");
  if (text.empty()) text = extractMessageText(data);
  if (text.empty()) return nullptr;
  return {
      {"runId", runID},   {"sessionKey", textAt(payload, "sessionKey", textAt(data, "sessionKey"))},
      {"state", "delta"}, {"source", "agent"},
      {"stream", stream}, {"assistantText", std::move(text)},
      {"terminal", false}};
}

}  // namespace

Json normalizeChatRunEvent(std::string_view event, const Json& payload) {
  if (event == "chat") return fromChatEvent(payload);
  if (event == "agent") return fromAgentEvent(payload);
  return nullptr;
}

}  // namespace quillmesh::gateway
