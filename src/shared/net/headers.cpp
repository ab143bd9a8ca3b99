#include "shared/net/headers.h"

#include <algorithm>

#include "shared/text.h"

namespace quillmesh::shared::net {
namespace {

auto named(std::string_view name) {
  return [name](const Headers::Field& field) { return equalsIgnoreCase(field.first, name); };
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  const auto found = std::ranges::find_if(fields_, named(name));
  return found == fields_.end() ? std::string_view() : found->second;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const Field& field : fields_) {
    if (named(name)(field)) found.push_back(field.second);
  }
  return found;
}

bool Headers::has(std::string_view name) const { return std::ranges::any_of(fields_, named(name)); }

bool Headers::hasToken(std::string_view name, std::string_view token) const {
  for (const std::string& value : values(name)) {
    for (const std::string_view piece : split(value, ',')) {
      if (equalsIgnoreCase(trimView(piece), token)) return true;
    }
  }
  return false;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  constexpr std::size_t kUsualFields = 4;
  fields_.reserve(kUsualFields);
  fields_.emplace_back(name, value);
}

void Headers::remove(std::string_view name) { std::erase_if(fields_, named(name)); }

bool Headers::wellFormed() const {
  const auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
  return std::ranges::none_of(
      fields_, [&](const Field& field) { return std::ranges::any_of(field.second, control); });
}

void Headers::appendTo(std::string& head) const {
  for (const auto& [name, value] : fields_) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
}

}  // namespace quillmesh::shared::net
