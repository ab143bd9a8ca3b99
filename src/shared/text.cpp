#include "shared/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillmesh::shared {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Controls, separators and the invisible characters that can disguise a log line.
bool isUnprintable(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || (c != ' ' && isSpace(c)) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

}  // namespace

bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Utf8Char decodeUtf8(std::string_view text) {
  constexpr Utf8Char kInvalid{kReplacementCharacter, 1, false};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  if (lead < 0xC2 || lead > 0xF4) return kInvalid;

  const std::size_t size = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (text.size() < size) return kInvalid;
  char32_t value = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if (!isContinuation(text[i])) return kInvalid;
    value = (value << 6) | (text[i] & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (value < kSmallest[size] || value > 0x10FFFF || surrogate) return kInvalid;
  return {value, size, true};
}

void appendUtf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
    return;
  }
  const int rest = value < 0x800 ? 1 : value < 0x10000 ? 2 : 3;
  out += static_cast<char>((0xFF80 >> rest) | (value >> (6 * rest)));
  for (int i = rest - 1; i >= 0; --i) out += static_cast<char>(0x80 | ((value >> (6 * i)) & 0x3F));
}

std::string_view trimView(std::string_view text) {
  // Most texts begin and end with a printable ASCII byte, which is no white space and ends no
  // longer character: then there is nothing to decode.
  const auto plainEdge = [](char c) {
    return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80;
  };
  if (!text.empty() && plainEdge(text.front()) && plainEdge(text.back())) return text;
  while (!text.empty()) {
    const Utf8Char first = decodeUtf8(text);
    if (!isSpace(first.value)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    std::size_t size = 1;
    while (size < 3 && size < text.size() && isContinuation(text[text.size() - size])) ++size;
    const Utf8Char last = decodeUtf8(text.substr(text.size() - size));
    if (last.size != size || !isSpace(last.value)) break;
    text.remove_suffix(size);
  }
  return text;
}

std::string_view trimRight(std::string_view text, std::string_view chars) {
  return text.substr(0, text.find_last_not_of(chars) + 1);
}

std::string toLower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lowerAscii);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lowerAscii, lowerAscii);
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool hasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool contains(std::string_view text, std::string_view part) {
  if (part.empty() || text.empty()) return part.empty();
  // In a short text memmem takes longer to set up than a plain search takes; in a long one only its
  // linear time is safe.
  constexpr std::size_t kShortText = 256;
  if (text.size() <= kShortText) return text.find(part) != std::string_view::npos;
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> splitTrimmed(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (const std::string_view piece : split(text, separator)) {
    if (const auto trimmed = trimView(piece); !trimmed.empty()) pieces.emplace_back(trimmed);
  }
  return pieces;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.begin(), text.end(), value);
  if (error != std::errc() || end != text.end()) return std::nullopt;
  return value;
}

std::string quote(std::string_view text) { return '"' + escaped(text) + '"'; }

std::string escaped(std::string_view text) {
  constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "\"\\abfnrtv";
  const std::size_t whole = text.size();
  std::string out;
  out.reserve(std::min(whole, kMaxQuotedBytes) + 2);
  while (!text.empty()) {
    if (whole - text.size() >= kMaxQuotedBytes) {
      out += fmt::format("...[cut, {} bytes in all]", whole);
      break;
    }
    // Most of a text needs no escape, and is copied a run at a time.
    const std::size_t room = kMaxQuotedBytes - (whole - text.size());
    std::size_t plain = 0;
    while (plain < text.size() && plain < room && text[plain] >= 0x20 && text[plain] < 0x7F &&
           text[plain] != '"' && text[plain] != '\\') {
      ++plain;
    }
    if (plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const Utf8Char c = decodeUtf8(text);
    if (const std::size_t known = kEscaped.find(text[0]); known != std::string_view::npos) {
      out += '\\';
      out += kLetters[known];
    } else if (!c.valid || c.value < 0x20 || c.value == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (isUnprintable(c.value)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c.value));
    } else {
      out += text.substr(0, c.size);
    }
    text.remove_prefix(c.size);
  }
  return out;
}

}  // namespace quillmesh::shared
