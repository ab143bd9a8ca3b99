#include "gateway/frames.h"

#include <charconv>
#include <limits>

#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::gateway {

using shared::Json;

std::string encodeRequestFrame(std::string_view id, std::string_view method, const Json& params) {
  constexpr std::size_t kUsualFrameBytes = 256;
  std::string frame;
  frame.reserve(kUsualFrameBytes);
  frame.append(R"({"id":")").append(id).append(R"(","method":)");
  shared::appendJson(frame, method);
  if (!shared::AsMap(params).empty()) {
    frame += R"(,"params":)";
    shared::appendJson(frame, params);
  }
  frame += R"(,"type":"req"})";
  return frame;
}

std::string stringValue(const Json& value) {
  return value.is_null() ? "" : shared::renderText(value);
}

std::string textAt(const Json& object, std::string_view key, std::string_view fallback) {
  return firstNonEmpty({stringValue(shared::member(object, key)), fallback});
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (const std::string_view value : values) {
    if (const auto text = shared::trimView(value); !text.empty()) return std::string(text);
  }
  return "";
}

bool boolValue(const Json& value) {
  if (!value.is_string()) return shared::parseBool(value);
  const std::string word = shared::toLower(shared::trimView(value.get_ref<const std::string&>()));
  return word == "true" || word == "1" || word == "yes";
}

std::int64_t intValue(const Json& value) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (value.is_number()) {
    const double number = value.get<double>();
    if (std::abs(number) < 0x1p63) return static_cast<std::int64_t>(number);
    return number > 0 ? Limits::max() : Limits::min();
  }
  if (!value.is_string()) return 0;
  std::string_view text = shared::trimView(value.get_ref<const std::string&>());
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  std::int64_t number = 0;
  std::from_chars(text.begin(), text.end(), number);  // leaves 0 when it fails
  return number;
}

std::vector<std::string> stringSlice(const Json& value) {
  return shared::parseGatewayRuntimeStringSlice(value).value_or(std::vector<std::string>());
}

Json asMap(Json value) { return value.is_object() ? std::move(value) : Json::object(); }

}  // namespace quillmesh::gateway
