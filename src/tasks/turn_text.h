// What a gateway turn says: its message text, the kind of work it asks for, and the OpenClaw session
// that must accept it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/json.h"
#include "shared/rpc.h"

namespace quillmesh::tasks {

// The turn's prompt, trimmed: the first that has text of taskPrompt, prompt, message, the latest
// user message of messages, input and content. Empty when there is none.
std::string openClawCurrentTurnMessage(const shared::Json& params);

// Whether a message, already lower-cased, asks for documents, images and several stages at once.
bool isOpenClawLongArtifactTask(std::string_view message);

// The turn's trimmed openclawSessionKey; there is no fallback.
std::string openClawSessionKey(const shared::Json& params);

// None unless chat.send's reply names a session key other than the one asked for.
std::optional<shared::RPCError> validateOpenClawAcceptedSessionKey(const shared::Json& payload,
                                                                   std::string_view expected);

}  // namespace quillmesh::tasks
