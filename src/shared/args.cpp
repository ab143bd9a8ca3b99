#include "shared/args.h"

#include <charconv>
#include <limits>

#include "shared/text.h"

namespace quillmesh::shared {
namespace {

const Json kNull;

// A null as text, in the rendering that peers use; StringArg takes this text, sent as such, for no
// value too.
constexpr char kNullText[] = "<nil>";

std::string renderDouble(double value) {
  const double size = std::abs(value);
  const bool plain = size == 0 || (size >= 1e-4 && size < 1e6);
  char buffer[32];
  return {buffer, std::to_chars(buffer, std::end(buffer), value,
                                plain ? std::chars_format::fixed : std::chars_format::scientific)
                      .ptr};
}

}  // namespace

const Json& member(const Json& object, std::string_view key) {
  // get_ptr rather than get_ref, whose check would throw: the lookup then needs no frame.
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (members == nullptr) return kNull;
  const auto found = members->find(key);
  return found == members->end() ? kNull : found->second;
}

const Json& memberIgnoreCase(const Json& object, std::string_view key) {
  if (!object.is_object() || object.contains(key)) return member(object, key);
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    if (equalsIgnoreCase(name, key)) return value;
  }
  return kNull;
}

const Json& AsMap(const Json& value) { return value.is_object() ? value : kNull; }

const Json& ListArg(const Json& arguments, std::string_view key) {
  const Json& value = member(arguments, key);
  return value.is_array() ? value : kNull;
}

std::string renderText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return kNullText;
  if (value.is_number_float()) return renderDouble(value.get<double>());
  if (!value.is_structured()) return writeJson(value);

  std::string out = value.is_object() ? "map[" : "[";
  for (auto item = value.begin(); item != value.end(); ++item) {
    if (item != value.begin()) out += ' ';
    if (value.is_object()) out += item.key() + ':';
    out += renderText(*item);
  }
  return out + ']';
}

std::string StringArg(const Json& arguments, std::string_view key, std::string_view fallback) {
  const Json& value = member(arguments, key);
  // A text is judged in place and copied once, as most members are texts.
  if (const auto* held = value.get_ptr<const std::string*>()) {
    const std::string_view text = trimView(*held);
    return std::string(text.empty() || text == kNullText ? fallback : text);
  }
  if (value.is_null()) return std::string(fallback);
  std::string text = renderText(value);
  if (text.empty() || text == kNullText) return std::string(fallback);
  return text;
}

std::string_view TextArg(const Json& arguments, std::string_view key) {
  return TextOf(member(arguments, key));
}

std::string_view TextOf(const Json& value) {
  return value.is_string() ? trimView(value.get_ref<const std::string&>()) : std::string_view();
}

std::string firstNonEmptyString(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (std::string text = StringArg(object, key); !text.empty()) return text;
  }
  return "";
}

std::int64_t IntArg(std::string_view raw, std::int64_t fallback) {
  while (!raw.empty()) {
    const Utf8Char first = decodeUtf8(raw);
    if (!isSpace(first.value) || first.value == '\n' || first.value == '\r') break;
    raw.remove_prefix(first.size);
  }
  if (raw.starts_with('+')) raw.remove_prefix(1);
  std::int64_t value = 0;
  std::from_chars(raw.begin(), raw.end(), value);  // leaves 0 when it fails
  return value > 0 ? value : fallback;
}

bool BoolArg(std::string_view raw, bool fallback) {
  const std::string word = toLower(trimView(raw));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return fallback;
}

bool parseBool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return value.is_string() && BoolArg(value.get_ref<const std::string&>(), false);
}

std::int64_t parsePositiveInt(const Json& value) {
  if (value.is_string()) return IntArg(value.get_ref<const std::string&>(), 0);
  if (!value.is_number() || !(value.get<double>() > 0)) return 0;
  if (value.get<double>() >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return value.get<std::int64_t>();
}

std::optional<std::vector<std::string>> parseGatewayRuntimeStringSlice(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& item : value) {
    if (item.is_null()) continue;
    if (std::string text = trim(renderText(item)); !text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

std::string normalizeAuthorizationHeader(std::string_view raw) {
  std::string value = trim(raw);
  if (value.empty() || startsWithIgnoreCase(value, "bearer ")) return value;
  return "Bearer " + value;
}

}  // namespace quillmesh::shared
