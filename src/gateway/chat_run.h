#pragma once

#include <string_view>

#include "shared/json.h"

namespace quillmesh::gateway {

// The one form, pushed as "chat.run", of the gateway's "chat" and "agent" events. Null for any
// other event and for one that says nothing about a run.
shared::Json normalizeChatRunEvent(std::string_view event, const shared::Json& payload);

}  // namespace quillmesh::gateway
