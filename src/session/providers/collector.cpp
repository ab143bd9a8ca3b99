#include "session/providers/collector.h"

#include "session/providers/assistant_text.h"
#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::session::providers {
namespace {

using shared::hasMembers;
using shared::Json;
using shared::member;
using shared::StringArg;

bool isExternalSessionUpdateMethod(std::string_view method) {
  return method == "session.update" || method == "session/update" ||
         method == "acp.session.update" || method.starts_with("item/") ||
         method.starts_with("turn/");
}

// The member `key` of `object` when that is an object with members, else `fallback`.
const Json& objectOr(const Json& object, std::string_view key, const Json& fallback) {
  const Json& value = member(object, key);
  return hasMembers(value) ? value : fallback;
}

const Json& updateOf(const Json& payload) { return objectOr(payload, "update", payload); }

void appendLine(std::string& out, std::string_view line) {
  if (!out.empty()) out += '\n';
  out += line;
}

bool isChunkOfMessage(const Json& update) {
  return StringArg(update, "sessionUpdate") == "agent_message_chunk";
}

// The text of a chunk as sent, blanks included.
std::string chunkText(const Json& update) {
  const Json& content = member(update, "content");
  if (content.is_string()) return content.get<std::string>();
  if (const Json& text = member(content, "text"); text.is_string()) return text.get<std::string>();
  return extractExternalACPAssistantTextValue(update);
}

bool isAgentMessageItem(const Json& item) {
  const std::string type = StringArg(item, "type");
  return type.empty() || type == "agentMessage";
}

// What an agent message says: its text as written, unless it is only commentary.
std::string agentMessageText(const Json& item) {
  if (StringArg(item, "phase") == "commentary") return "";
  if (const Json& text = member(item, "text"); text.is_string()) return text.get<std::string>();
  return extractExternalACPAssistantTextValue(item);
}

// The text of an update that carries no item: empty for the turn's lifecycle and acknowledgements.
std::string extractExternalACPNotificationText(const Json& notification) {
  if (StringArg(notification, "method").starts_with("turn/")) return "";
  const Json& payload = member(notification, "params");
  const Json& update = updateOf(payload);
  const std::string kind = StringArg(update, "sessionUpdate");
  if (kind == "session_started" || kind == "session completed" ||
      kind == "single-agent completed" || kind == "available_commands_update") {
    return "";
  }
  const std::string text = extractExternalACPAssistantTextValue(update);
  return text.empty() ? extractExternalACPAssistantTextValue(payload) : text;
}

// Empty unless `source` reports an error.
std::string errorOfSource(const Json& source) {
  std::string whole = extractExternalACPTextValue(source);
  if (!shared::parseBool(member(source, "error")) && StringArg(source, "level") != "error" &&
      !isExternalACPFailureText(whole)) {
    return "";
  }
  for (const std::string_view key : {"error", "message", "text", "content", "delta", "value"}) {
    std::string text = extractExternalACPTextValue(member(source, key));
    if (!text.empty()) return text;
  }
  return whole;
}

std::string extractExternalACPNotificationError(const Json& notification) {
  const Json& payload = member(notification, "params");
  std::string text =
      extractExternalACPTextValue(shared::AsMap(member(member(payload, "turn"), "error")));
  for (const Json* source : {&updateOf(payload), &member(payload, "item"), &payload}) {
    if (text.empty() && hasMembers(*source)) text = errorOfSource(*source);
  }
  return text;
}

}  // namespace

bool isSessionUpdate(const Json& notification) {
  return isExternalSessionUpdateMethod(StringArg(notification, "method")) &&
         hasMembers(member(notification, "params"));
}

Json structuredExternalACPEvent(const Json& notification) {
  const std::string method = StringArg(notification, "method");
  const Json& payload = member(notification, "params");
  const Json& source = objectOr(payload, "item", updateOf(payload));
  const Json& toolCall = objectOr(source, "toolCall", member(source, "tool_call"));
  const std::string kind = StringArg(source, "type");
  const bool lifecycle = method.starts_with("turn/") || kind == "userMessage";
  std::string text;
  if (kind == "agentMessage") {
    text = shared::trim(agentMessageText(source));
  } else if (!lifecycle) {
    text = extractExternalACPAssistantTextValue(source);
  }
  const std::string status =
      method.starts_with("turn/")
          ? StringArg(member(payload, "turn"), "status")
          : shared::firstNonEmptyString(source, {"status", "sessionUpdate", "session_update"});

  Json event;
  if (lifecycle) {
    event["type"] = "status";
  } else if (method.contains("thinking") || !StringArg(source, "thinking").empty()) {
    event["type"] = "thinking";
  } else if (method.contains("tool") || hasMembers(toolCall)) {
    event["type"] = "tool_call";
  } else if (!text.empty()) {
    event["type"] = "text";
  } else if (!status.empty()) {
    event["type"] = "status";
  } else {
    return nullptr;
  }
  event["method"] = method;
  if (!text.empty()) event["text"] = text;
  if (!status.empty()) event["status"] = status;
  if (hasMembers(toolCall)) event["toolCall"] = toolCall;
  return event;
}

std::string& externalACPNotificationCollector::ItemTexts::operator[](const std::string& id) {
  const auto [entry, added] = byID_.try_emplace(id, texts_.size());
  return added ? fresh() : texts_[entry->second];
}

std::string& externalACPNotificationCollector::ItemTexts::fresh() { return texts_.emplace_back(); }

std::string externalACPNotificationCollector::ItemTexts::joined() const {
  std::string out;
  for (const std::string& text : texts_) {
    if (!text.empty()) appendLine(out, text);
  }
  return out;
}

void externalACPNotificationCollector::observe(const Json& notification) {
  if (!isSessionUpdate(notification)) return;
  const std::string method = StringArg(notification, "method");
  const Json& payload = member(notification, "params");
  turnID_ = StringArg(payload, "turnId", turnID_);
  addError(extractExternalACPNotificationError(notification));

  if (method == "item/agentMessage/delta") {
    if (const Json& delta = member(payload, "delta"); delta.is_string()) {
      addText(streamed_[StringArg(payload, "itemId")], delta.get_ref<const std::string&>());
    }
  } else if (method == "turn/completed") {
    for (const Json& item : shared::ListArg(member(payload, "turn"), "items")) observeItem(item);
  } else if (const Json& item = member(payload, "item"); hasMembers(item)) {
    observeItem(item);
  } else if (!method.starts_with("item/")) {
    observeUpdate(notification);
  }
}

void externalACPNotificationCollector::observeItem(const Json& item) {
  if (!hasMembers(item) || !isAgentMessageItem(item)) return;
  std::string text = agentMessageText(item);
  if (isExternalACPFailureText(text)) return addError(std::move(text));
  if (text.empty()) return;
  const std::string id = StringArg(item, "id");
  addText(id.empty() ? messages_.fresh() : messages_[id], text, /*replace=*/true);
}

void externalACPNotificationCollector::observeUpdate(const Json& notification) {
  const Json& update = updateOf(member(notification, "params"));
  const bool chunk = isChunkOfMessage(update);
  std::string text = chunk ? chunkText(update) : extractExternalACPNotificationText(notification);
  const bool continues = std::exchange(inChunkedMessage_, chunk) && chunk;
  if (isExternalACPFailureText(text)) return addError(std::move(text));
  if (text.empty()) return;
  if (!continues && !deltas_.empty()) addText(deltas_, "\n");
  addText(deltas_, text);
}

void externalACPNotificationCollector::addText(std::string& to, std::string_view text,
                                               bool replace) {
  if (replace) {
    size_ -= to.size();
    to.clear();
  }
  size_ += text.size();
  to += text;
}

void externalACPNotificationCollector::addError(std::string text) {
  if (text.empty()) return;
  const auto [entry, added] = errors_.insert(std::move(text));
  if (!added) return;
  size_ += entry->size() + 1;
  appendLine(errorText_, *entry);
}

void externalACPNotificationCollector::apply(Json& result) const {
  if (!errorText_.empty()) {
    result["success"] = false;
    result["error"] = errorText_;
    result["message"] = errorText_;
    result.erase("output");
    result.erase("summary");
  } else {
    std::string text = messages_.empty() ? streamed_.joined() : messages_.joined();
    if (isGenericHermesAckText(text)) {
      text = normalizeExternalACPAssistantText(isGenericHermesAckText(deltas_) ? displayText(result)
                                                                              : deltas_);
    }
    if (!text.empty()) {
      result["output"] = text;
      result["summary"] = text;
    }
  }
  if (!turnID_.empty()) result.emplace("turnId", turnID_);
}

}  // namespace quillmesh::session::providers
