// Finds what an agent said among the protocol noise of its messages.
#pragma once

#include <string>
#include <string_view>

#include "shared/json.h"

namespace quillmesh::session::providers {

// The raw text of a value: its strings, trimmed and joined by blanks. Of an object only the usual
// text members count, unless those hold nothing.
std::string extractExternalACPTextValue(const shared::Json& value);

// The raw text of a value, normalised.
std::string extractExternalACPAssistantTextValue(const shared::Json& value);

// `text` without commentary, message-id prefixes, execution-context blocks, status lines and
// whatever precedes the final answer.
std::string normalizeExternalACPAssistantText(std::string_view text);

// Whether `text` is blank or only acknowledges a request.
bool isGenericHermesAckText(std::string_view text);

// The first of a result's output, summary and message that is more than an acknowledgement.
std::string displayText(const shared::Json& result);

// Whether `text` reports that one of the agent's tools failed.
bool isExternalACPFailureText(std::string_view text);

}  // namespace quillmesh::session::providers
