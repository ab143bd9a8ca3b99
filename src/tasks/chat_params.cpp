/*
 * Turns a task's params into those of the chat message that goes to the gateway. One function
 * moves a working directory from the owners' area to a writable root, in the path fields and in
 * the prompt texts. The other takes the turn's message, writes the inline attachments, and lists
 * them together with those given by path. Because the files are written below the directory that
 * the params name, the move affects them only if it is applied first.
 */
#include "tasks/chat_params.h"

#include "session/prompt_attachments.h"
#include "shared/args.h"
#include "shared/text.h"
#include "tasks/attachments.h"
#include "tasks/turn_text.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::StringArg;

// The first of the two directories that lies below "/owners/", as given.
std::string firstOwnerScopedWorkspace(std::initializer_list<std::string> values) {
  // The value is returned uncleaned, since the caller compares it with the params and searches the
  // prompts for it. "/owners/../x" cleans to "/x" and does not match.
  for (const std::string& value : values) {
    if (cleanPath(value).starts_with("/owners/")) return value;
  }
  return "";
}

std::string openClawWritableWorkspaceForOwnerPath(std::string_view ownerPath,
                                                  std::string_view sessionKey,
                                                  std::string_view writableRoot) {
  const std::string root(shared::trimRight(cleanPath(shared::trimView(writableRoot)), "/"));
  // Trimming the slash turns "/" into the empty string, so the file system's root is refused, like
  // a blank root, which cleans to ".".
  if (root.empty() || root == ".") return "";
  std::string leaf = safeOpenClawAttachmentPathSegment(sessionKey, "task");
  // "task" means that the session key left nothing usable, so the owner path's last element names
  // the workspace: root "/work" and owner "/owners/u1/app" give "/work/app". A key that reads
  // "task" takes this way too.
  if (leaf == "task") {
    const std::string owner = cleanPath(ownerPath);
    leaf = safeOpenClawAttachmentPathSegment(owner.substr(owner.rfind('/') + 1), "task");
  }
  return root + "/" + leaf;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so a `to` that contains `from` is not replaced again
    // without end. `from` must not be empty, as it would match at every step.
    at += to.size();
  }
  return text;
}

Json openClawNonEmptyPathAttachments(const Json& params) {
  Json entries = Json::array();
  for (const Json& item : shared::ListArg(params, "attachments")) {
    // Entries without a path are dropped, and only the three fields below are passed on from the
    // rest.
    if (!shared::hasMembers(item) || StringArg(item, "path").empty()) continue;
    entries.push_back({{"name", StringArg(item, "name", "attachment")},
                       {"description", StringArg(item, "description")},
                       {"path", StringArg(item, "path")}});
  }
  return entries;
}

// Counts the encoded text, about four characters for three bytes of file. That is enough here, as
// the sum only helps to choose where the writing runs.
std::size_t inlineContentBytes(const Json& params) {
  std::size_t bytes = 0;
  for (const Json& item : shared::ListArg(params, "inlineAttachments")) {
    const Json& content = shared::member(item, "content");
    if (content.is_string()) bytes += content.get_ref<const std::string&>().size();
  }
  return bytes;
}

}  // namespace

Json withOpenClawWritableWorkspace(Json params, std::string_view appThreadKey,
                                   std::string_view writableRoot) {
  const std::string workingDirectory = StringArg(params, "workingDirectory");
  const std::string hint = StringArg(params, "remoteWorkingDirectoryHint");
  // The working directory goes before the hint when both lie in the owners' area.
  const std::string owner = firstOwnerScopedWorkspace({workingDirectory, hint});
  if (owner.empty()) return params;
  const std::string workspace =
      openClawWritableWorkspaceForOwnerPath(owner, appThreadKey, writableRoot);
  if (workspace.empty() || workspace == owner) return params;

  // Only a field equal to the chosen path is moved; a hint that names a different directory stays
  // as it is.
  if (workingDirectory == owner) params["workingDirectory"] = workspace;
  if (hint == owner) params["remoteWorkingDirectoryHint"] = workspace;
  for (const char* key : {"taskPrompt", "prompt", "message"}) {
    const auto value = params.find(key);
    if (value != params.end() && value->is_string()) {
      *value = replaceAll(value->get<std::string>(), owner, workspace);
    }
  }
  return params;
}

// `params`, `turnID` and `sessionKey` are references and views that are used across a suspension,
// so the caller must keep what they refer to alive until the result is there.
shared::awaitable<std::expected<ChatSendParams, shared::RPCError>>
openClawChatSendParamsWithSessionKey(shared::Runtime& runtime, const Json& params,
                                     std::string_view turnID, std::string_view sessionKey) {
  const std::string message = openClawCurrentTurnMessage(params);
  // Tested before any file is written, so this refusal has nothing to clean up.
  if (message.empty()) {
    co_return std::unexpected(
        shared::RPCError{shared::rpc_code::kInvalidParams, "OPENCLAW_TASK_PROMPT_REQUIRED"});
  }
  ChatSendParams chat;
  chat.params = {{"sessionKey", sessionKey}, {"message", message}, {"idempotencyKey", turnID}};
  Json attachments = openClawNonEmptyPathAttachments(params);

  // Capturing by reference works because the coroutine waits for the call to finish before it goes
  // on.
  const auto materialize = [&] { return materializeOpenClawInlineAttachments(params, turnID); };
  auto materialized = co_await runtime.blockingIfLarge(inlineContentBytes(params), materialize);
  if (!materialized) co_return std::unexpected(std::move(materialized.error()));
  // From here the caller is responsible for the files and needs this path to remove them.
  chat.attachmentDirectory = std::move(materialized->directory);
  for (Json& entry : materialized->entries) attachments.push_back(std::move(entry));

  if (!attachments.empty()) {
    // The list is copied into the prompt before the next statement moves it away, so the order of
    // the two matters.
    chat.params["message"] =
        session::AugmentPromptWithAttachments(message, Json{{"attachments", attachments}});
    chat.params["attachments"] = std::move(attachments);
  }
  if (std::string thinking = StringArg(params, "thinking"); !thinking.empty()) {
    chat.params["thinking"] = std::move(thinking);
  }
  co_return chat;
}

}  // namespace quillmesh::tasks
