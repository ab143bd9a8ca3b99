#include "tasks/turn_text.h"

#include <array>

#include "shared/args.h"
#include "shared/keywords.h"
#include "shared/text.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::member;
using Texts = std::vector<std::string>;

constexpr std::array<std::string_view, 10> kDocumentOutput = {
    "pdf", "ppt", "pptx", "powerpoint", "docx", "document", "文档", "文件", "输出", "导出"};
constexpr std::array<std::string_view, 10> kImageWork = {
    "gpt images", "gpt-images", "images2", "image", "images", "illustration", "插图", "配图",
    "图片",       "生成图"};
constexpr std::array<std::string_view, 10> kMultiStageWork = {
    "chapter", "section", "codex", "artifact export", "章节", "每章", "拆分", "多章节", "汇总", "排版"};

void append(Texts& texts, Texts more) {
  for (std::string& text : more) texts.push_back(std::move(text));
}

Texts compactOpenClawTexts(Texts texts) {
  Texts compact;
  for (const std::string& text : texts) {
    std::string trimmed = shared::trim(text);
    if (!trimmed.empty()) compact.push_back(std::move(trimmed));
  }
  return compact;
}

Texts fragmentsOf(const Json& object, std::initializer_list<std::string_view> keys);

// The trimmed, non-blank texts of any value: a string, the elements of a list, or the text,
// content, message and value of an object.
Texts openClawTextFragments(const Json& value) {
  if (value.is_string()) return compactOpenClawTexts({value.get<std::string>()});
  if (value.is_array()) {
    Texts texts;
    for (const Json& element : value) append(texts, openClawTextFragments(element));
    return compactOpenClawTexts(std::move(texts));
  }
  if (value.is_object()) {
    return compactOpenClawTexts(fragmentsOf(value, {"text", "content", "message", "value"}));
  }
  return {};
}

Texts fragmentsOf(const Json& object, std::initializer_list<std::string_view> keys) {
  Texts texts;
  for (const std::string_view key : keys) append(texts, openClawTextFragments(member(object, key)));
  return texts;
}

Texts openClawMessageText(const Json& message) {
  if (!shared::hasMembers(message)) return {};
  return fragmentsOf(message, {"content", "parts", "text", "message"});
}

// Of the latest message that is the user's, else of the latest one that has any text.
Texts openClawLatestUserMessageText(const Json& messages) {
  if (!messages.is_array()) return {};
  const Json* latest = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!shared::hasMembers(*it) || compactOpenClawTexts(openClawMessageText(*it)).empty()) continue;
    const std::string role = shared::toLower(shared::StringArg(*it, "role"));
    if (role == "user" || role == "human" || role == "client") return openClawMessageText(*it);
    if (latest == nullptr) latest = &*it;
  }
  return latest != nullptr ? openClawMessageText(*latest) : Texts();
}

std::string joined(const Texts& texts) { return shared::trim(fmt::format("{}", fmt::join(texts, "\n"))); }

}  // namespace

std::string openClawCurrentTurnMessage(const Json& params) {
  for (const std::string_view key : {"taskPrompt", "prompt", "message"}) {
    std::string text = joined(openClawTextFragments(member(params, key)));
    if (!text.empty()) return text;
  }
  std::string latest = joined(openClawLatestUserMessageText(member(params, "messages")));
  if (!latest.empty()) return latest;
  for (const std::string_view key : {"input", "content"}) {
    std::string text = joined(openClawTextFragments(member(params, key)));
    if (!text.empty()) return text;
  }
  return "";
}

bool isOpenClawLongArtifactTask(std::string_view message) {
  return shared::containsAny(message, kDocumentOutput) &&
         shared::containsAny(message, kImageWork) && shared::containsAny(message, kMultiStageWork);
}

std::string openClawSessionKey(const Json& params) {
  return shared::StringArg(params, "openclawSessionKey");
}

std::optional<shared::RPCError> validateOpenClawAcceptedSessionKey(const Json& payload,
                                                                   std::string_view expected) {
  const std::string actual = shared::StringArg(payload, "sessionKey");
  const std::string wanted = shared::trim(expected);
  if (actual.empty() || wanted.empty() || actual == wanted) return std::nullopt;
  return shared::RPCError{
      .Code = shared::rpc_code::kExecutionFailed,
      .Message = fmt::format("OPENCLAW_SESSION_MISMATCH: expected {} but OpenClaw accepted {}",
                             wanted, actual),
      .Data = {{"code", "OPENCLAW_SESSION_MISMATCH"},
               {"expectedSessionKey", wanted},
               {"acceptedSessionKey", actual},
               {"expectedOpenClawKey", wanted},
               {"actualOpenClawKey", actual}}};
}

}  // namespace quillmesh::tasks
