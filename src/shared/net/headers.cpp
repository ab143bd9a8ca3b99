#include "shared/net/headers.h"

#include <algorithm>
#include <cstring>

#include "shared/text.h"

namespace quillmesh::shared::net {

std::string_view Headers::get(std::string_view name) const {
  for (const auto [fieldName, value] : *this) {
    if (equalsIgnoreCase(fieldName, name)) return value;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto [fieldName, value] : *this) {
    if (equalsIgnoreCase(fieldName, name)) found.emplace_back(value);
  }
  return found;
}

bool Headers::has(std::string_view name) const { return count(name) > 0; }

std::size_t Headers::count(std::string_view name) const {
  return std::ranges::count_if(
      *this, [&](const FieldView& field) { return equalsIgnoreCase(field.first, name); });
}

bool Headers::hasToken(std::string_view name, std::string_view token) const {
  for (const auto [fieldName, value] : *this) {
    if (!equalsIgnoreCase(fieldName, name)) continue;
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

void Headers::reserveUsual() {
  if (lines_.capacity() < kUsualBytes) lines_.reserve(kUsualBytes);
  if (slots_.capacity() < kUsualFields) slots_.reserve(kUsualFields);
}

void Headers::add(std::string_view name, std::string_view value) {
  reserveUsual();
  const std::size_t start = lines_.size();
  slots_.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(name.size()),
                    static_cast<std::uint32_t>(value.size())});
  // The line in one piece: a parsed head adds its fields one at a time.
  const std::size_t end = start + name.size() + value.size() + 4;
  // memcpy, since g++ 12 makes byte loops of ranges::copy here.
  lines_.resize_and_overwrite(end, [&](char* line, std::size_t) {
    char* out = line + start;
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = ':';
    *out++ = ' ';
    std::memcpy(out, value.data(), value.size());
    out += value.size();
    *out++ = '\r';
    *out = '\n';
    return end;
  });
}

void Headers::addLines(std::string_view lines, std::span<const Lengths> fields) {
  reserveUsual();
  auto start = static_cast<std::uint32_t>(lines_.size());
  lines_.append(lines);
  for (const auto [nameBytes, valueBytes] : fields) {
    slots_.push_back({start, nameBytes, valueBytes});
    start += nameBytes + valueBytes + 4;
  }
}

void Headers::remove(std::string_view name) {
  if (!has(name)) return;
  Headers kept;
  for (const auto [fieldName, value] : *this) {
    if (!equalsIgnoreCase(fieldName, name)) kept.add(fieldName, value);
  }
  *this = std::move(kept);
}

void Headers::clear() {
  if (lines_.capacity() > kUsualBytes || slots_.capacity() > kUsualFields) {
    *this = {};
  } else {
    lines_.clear();
    slots_.clear();
  }
}

bool Headers::wellFormed() const {
  const auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
  return std::ranges::none_of(
      *this, [&](const FieldView& field) { return std::ranges::any_of(field.second, control); });
}

}  // namespace quillmesh::shared::net
