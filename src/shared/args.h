// Loose readings of JSON params. None of them fails or throws: whatever is absent or of another
// type gives the default. A value that is not an object has no members.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

namespace quillmesh::shared {

// The member `key` of `object`; null when there is none. The reference lives as long as `object`.
const Json& member(const Json& object, std::string_view key);

// The same for a key in any letter case; an exact key wins.
const Json& memberIgnoreCase(const Json& object, std::string_view key);

// `value` when it is an object, else null.
const Json& AsMap(const Json& value);

// Whether `value` is an object that is not empty.
inline bool hasMembers(const Json& value) { return value.is_object() && !value.empty(); }

// The member `key` when it is a list, else null (which iterates as an empty list).
const Json& ListArg(const Json& arguments, std::string_view key);

// Any value as text, untrimmed: null is "<nil>", and doubles switch to exponent form from one
// million on ("1e+06").
std::string renderText(const Json& value);

// The trimmed text of a member; `fallback` when it is absent, blank or null.
std::string StringArg(const Json& arguments, std::string_view key, std::string_view fallback = "");

// The trimmed text of a member that is a text, without a copy; empty for any other value. The view
// lives as long as `arguments`.
std::string_view TextArg(const Json& arguments, std::string_view key);
// The same of a value itself.
std::string_view TextOf(const Json& value);

// The first non-empty StringArg among `keys`; empty when there is none.
std::string firstNonEmptyString(const Json& object, std::initializer_list<std::string_view> keys);

// The leading decimal integer of `raw` when it is above zero, else `fallback`.
std::int64_t IntArg(std::string_view raw, std::int64_t fallback);

// "1", "true", "yes", "on" and their opposites in any case; else `fallback`.
bool BoolArg(std::string_view raw, bool fallback);

// A boolean as it is, a number when it is not zero, a text through BoolArg; else false.
bool parseBool(const Json& value);

// A positive number truncated (saturating at the int64 limit), a text through IntArg; else 0.
std::int64_t parsePositiveInt(const Json& value);

// The non-blank elements of a list as trimmed texts; none when `value` is not a list.
std::optional<std::vector<std::string>> parseGatewayRuntimeStringSlice(const Json& value);

// A credential as an Authorization value: "Bearer " is put in front unless it is there in any case.
// Empty for a blank credential.
std::string normalizeAuthorizationHeader(std::string_view raw);

}  // namespace quillmesh::shared
