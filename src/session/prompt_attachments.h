#pragma once

#include <string>
#include <string_view>

#include "shared/json.h"

namespace quillmesh::session {

// `prompt` behind a list of those of the params' attachments that have a path, which tells an agent
// where the user's files lie; `prompt` unchanged when there are none.
std::string AugmentPromptWithAttachments(std::string_view prompt, const shared::Json& params);

}  // namespace quillmesh::session
