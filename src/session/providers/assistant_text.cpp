#include "session/providers/assistant_text.h"

#include <span>

#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::session::providers {
namespace {

using shared::Json;
using shared::trimView;

constexpr std::string_view kTextKeys[] = {"text", "message", "content", "delta", "value"};
constexpr std::string_view kSkippedKeys[] = {
    "sessionId", "session_id", "sessionUpdate", "session_update", "threadId", "turnId", "itemId"};
// In this order, the labels of an item without text form the prefixes that normalisation removes.
constexpr std::string_view kLabelKeys[] = {"phase", "type", "status", "id"};

bool isOneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

void appendWord(std::string& out, std::string_view word) {
  if (word.empty()) return;
  if (!out.empty()) out += ' ';
  out += word;
}

void appendRawText(std::string& out, const Json& value) {
  if (value.is_string()) {
    appendWord(out, trimView(value.get_ref<const std::string&>()));
  } else if (value.is_array()) {
    for (const Json& element : value) appendRawText(out, element);
  } else if (value.is_object()) {
    const std::size_t before = out.size();
    for (const std::string_view key : kTextKeys) appendRawText(out, shared::member(value, key));
    if (out.size() > before) return;
    for (const std::string_view key : kLabelKeys) appendRawText(out, shared::member(value, key));
    for (const auto& [key, other] : value.get_ref<const Json::object_t&>()) {
      if (isOneOf(key, kTextKeys) || isOneOf(key, kLabelKeys)) continue;
      if (!isOneOf(key, kSkippedKeys)) appendRawText(out, other);
    }
  }
}

// Removes the first word from `text` and returns it; empty when there is none left.
std::string_view takeWord(std::string_view& text) {
  const auto takeRun = [&](bool ofSpaces) {
    std::size_t size = 0;
    while (size < text.size()) {
      const shared::Utf8Char next = shared::decodeUtf8(text.substr(size));
      if (shared::isSpace(next.value) != ofSpaces) break;
      size += next.size;
    }
    return std::exchange(text, text.substr(size)).substr(0, size);
  };
  takeRun(true);
  return takeRun(false);
}

// Whether `text` begins with a message's kind and id, which are then removed from it.
bool takeAgentMessagePrefix(std::string_view& text) {
  return takeWord(text) == "agentMessage" && takeWord(text).starts_with("msg_");
}

bool isExternalACPCommentaryAgentMessage(std::string_view text) {
  return takeWord(text) == "commentary" && takeAgentMessagePrefix(text);
}

std::string stripExternalACPAgentMessagePrefix(std::string_view text) {
  std::string_view rest = text;
  if (!takeAgentMessagePrefix(rest)) return shared::trim(text);
  std::string out;
  while (!rest.empty()) appendWord(out, takeWord(rest));
  return out;
}

bool isExternalACPProtocolStatusLine(std::string_view line) {
  constexpr std::string_view kStates[] = {"pending", "running", "inProgress", "completed"};
  return isOneOf(takeWord(line), kStates) && std::ranges::count(takeWord(line), '-') > 3;
}

bool continuesExecutionContext(std::string_view line) {
  return line.starts_with("\u2022") || line.starts_with('-') || line.starts_with('*') ||
         line.contains(':');
}

std::string stripExternalACPExecutionContextBlocks(std::string_view text) {
  // One line, as most answers are, is kept trimmed or dropped, as the loop would.
  if (!text.contains('\n')) {
    const std::string_view trimmed = trimView(text);
    const bool dropped =
        trimmed.starts_with("Execution context:") || isExternalACPProtocolStatusLine(trimmed);
    return dropped ? std::string() : std::string(trimmed);
  }
  std::string out;
  bool skipping = false;
  for (const std::string_view line : shared::split(text, '\n')) {
    const std::string_view trimmed = trimView(line);
    if (trimmed.starts_with("Execution context:")) skipping = true;
    if (skipping && continuesExecutionContext(trimmed)) continue;
    const bool endsBlock = std::exchange(skipping, false) && trimmed.empty();
    if (!endsBlock && !isExternalACPProtocolStatusLine(trimmed)) out.append(line) += '\n';
  }
  return shared::trim(out);
}

// `text` is trimmed.
std::string_view stripExternalACPRepeatedFinalLine(std::string_view text) {
  const auto lastLine = [](std::string_view of) { return trimView(of.substr(of.rfind('\n') + 1)); };
  const std::size_t lastBreak = text.rfind('\n');
  if (lastBreak == std::string_view::npos) return text;
  return lastLine(trimView(text.substr(0, lastBreak))) == lastLine(text) ? lastLine(text) : text;
}

}  // namespace

std::string extractExternalACPTextValue(const Json& value) {
  std::string out;
  appendRawText(out, value);
  return out;
}

std::string extractExternalACPAssistantTextValue(const Json& value) {
  return normalizeExternalACPAssistantText(extractExternalACPTextValue(value));
}

std::string normalizeExternalACPAssistantText(std::string_view text) {
  if (isExternalACPCommentaryAgentMessage(text)) return "";
  constexpr std::string_view kFinalAnswer = "final_answer";
  if (const std::size_t marker = text.rfind(kFinalAnswer); marker != std::string_view::npos) {
    text.remove_prefix(marker + kFinalAnswer.size());
  }
  const std::string lines =
      stripExternalACPExecutionContextBlocks(stripExternalACPAgentMessagePrefix(text));
  return std::string(stripExternalACPRepeatedFinalLine(lines));
}

bool isGenericHermesAckText(std::string_view text) {
  constexpr std::string_view kAcks[] = {"", "ok", "session started", "single-agent completed"};
  text = trimView(text);
  return std::ranges::any_of(kAcks, [&](auto ack) { return shared::equalsIgnoreCase(text, ack); });
}

std::string displayText(const Json& result) {
  for (const std::string_view key : {"output", "summary", "message"}) {
    if (std::string text = shared::StringArg(result, key); !isGenericHermesAckText(text)) {
      return text;
    }
  }
  return "";
}

bool isExternalACPFailureText(std::string_view text) {
  constexpr std::string_view kSigns[] = {"exec_command failed",
                                         "failed to create unified exec process",
                                         "execution_failed", "tool execution failed"};
  const std::string lower = shared::toLower(text);
  return std::ranges::any_of(kSigns, [&](auto sign) { return lower.contains(sign); });
}

}  // namespace quillmesh::session::providers
