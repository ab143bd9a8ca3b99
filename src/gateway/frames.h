// Writing request frames, and the loose readings of what a gateway sends. No reading fails: a value
// that is absent or of another type gives an empty one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

namespace quillmesh::gateway {

// `params` is left out unless it is an object with members.
std::string encodeRequestFrame(std::string_view id, std::string_view method,
                               const shared::Json& params);

// Any value as text, untrimmed; empty for null.
std::string stringValue(const shared::Json& value);

// The trimmed text of a member; `fallback` when that is empty.
std::string textAt(const shared::Json& object, std::string_view key,
                   std::string_view fallback = "");

// The first value that is not blank, trimmed.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// True, a number other than zero, or "true", "1" or "yes" in any case.
bool boolValue(const shared::Json& value);

// A number's integer part (saturating), or the integer with which a text begins; else 0.
std::int64_t intValue(const shared::Json& value);

// The non-blank elements of a list as trimmed texts.
std::vector<std::string> stringSlice(const shared::Json& value);

// `value` when it is an object, else an empty object.
shared::Json asMap(shared::Json value);

}  // namespace quillmesh::gateway
