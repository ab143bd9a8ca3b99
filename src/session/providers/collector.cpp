#include "session/providers/collector.h"

#include "session/providers/assistant_text.h"
#include "shared/args.h"

namespace quillmesh::session {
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

std::string extractExternalACPNotificationText(const Json& notification) {
  if (StringArg(notification, "method").starts_with("turn/")) return "";
  const Json& payload = member(notification, "params");
  const Json& update = updateOf(payload);
  const std::string kind = StringArg(update, "sessionUpdate");
  if (kind == "session_started" || kind == "session completed" ||
      kind == "single-agent completed" || kind == "available_commands_update") {
    return "";
  }
  if (const Json& item = member(payload, "item"); hasMembers(item)) {
    if (StringArg(item, "type") == "userMessage") return "";
    return extractExternalACPAssistantTextValue(item);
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
  const std::string text = extractExternalACPAssistantTextValue(source);
  const std::string status =
      shared::firstNonEmptyString(source, {"status", "sessionUpdate", "session_update"});

  Json event;
  if (method.contains("thinking") || !StringArg(source, "thinking").empty()) {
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

void externalACPNotificationCollector::observe(const Json& notification) {
  if (!isSessionUpdate(notification)) return;
  turnID_ = StringArg(member(notification, "params"), "turnId", turnID_);
  addError(extractExternalACPNotificationError(notification));

  std::string text = extractExternalACPNotificationText(notification);
  if (isExternalACPFailureText(text)) {
    addError(std::move(text));
  } else if (!text.empty()) {
    appendLine(deltas_, text);
  }
}

void externalACPNotificationCollector::addError(std::string text) {
  if (text.empty()) return;
  const auto [entry, added] = errors_.insert(std::move(text));
  if (added) appendLine(errorText_, *entry);
}

void externalACPNotificationCollector::apply(Json& result) const {
  if (!errorText_.empty()) {
    result["success"] = false;
    result["error"] = result["message"] = errorText_;
    result.erase("output");
    result.erase("summary");
  } else {
    const std::string text = normalizeExternalACPAssistantText(
        isGenericHermesAckText(deltas_) ? displayText(result) : deltas_);
    if (!text.empty()) result["output"] = result["summary"] = text;
  }
  if (!turnID_.empty()) result.emplace("turnId", turnID_);
}

}  // namespace quillmesh::session
