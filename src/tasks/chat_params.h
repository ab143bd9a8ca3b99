// The params of the chat.send that hands a turn to the OpenClaw gateway.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "shared/json.h"
#include "shared/rpc.h"
#include "shared/runtime.h"

namespace quillmesh::tasks {

// The params with a working directory in the owners' area (and every mention of it in the prompt)
// moved to the agent's writable workspace under `writableRoot`; unchanged when there is none.
shared::Json withOpenClawWritableWorkspace(shared::Json params, std::string_view appThreadKey,
                                           std::string_view writableRoot);

struct ChatSendParams {
  shared::Json params;
  std::filesystem::path attachmentDirectory;  // the turn's, when inline attachments made one
};

// sessionKey, message (behind the list of attachments), idempotencyKey, attachments and thinking.
// Writes the inline attachments first, on the blocking pool when they are large; on an error the
// turn has no files left.
shared::awaitable<std::expected<ChatSendParams, shared::RPCError>>
openClawChatSendParamsWithSessionKey(shared::Runtime& runtime, const shared::Json& params,
                                     std::string_view turnID, std::string_view sessionKey);

}  // namespace quillmesh::tasks
