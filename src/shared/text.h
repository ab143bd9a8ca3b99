#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::shared {

// `text` without leading and trailing Unicode white space. The view points into `text`.
std::string_view trimView(std::string_view text);
inline std::string trim(std::string_view text) { return std::string(trimView(text)); }

// `text` without any of the bytes of `chars` at its end.
std::string_view trimRight(std::string_view text, std::string_view chars);

// Case handling is ASCII only: other bytes are left as they are and compared exactly.
inline char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
std::string toLower(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// Whether `text` holds an ASCII control character (DEL included), which could end a line.
bool hasControlCharacter(std::string_view text);

// Whether `part` occurs in `text`. Unlike find(), it stays fast when a client chooses both.
bool contains(std::string_view text, std::string_view part);

// The pieces between separators, empty ones included. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// The pieces between separators, trimmed, without the empty ones.
std::vector<std::string> splitTrimmed(std::string_view text, char separator);

// The whole of `text` as a decimal integer with an optional sign; none when it is not one or does
// not fit.
std::optional<std::int64_t> parseInteger(std::string_view text);

// `text` in double quotes with quotes, backslashes and unprintable characters escaped, so that an
// outside value cannot break a log line. Only the first kMaxQuotedBytes of a longer text are kept,
// followed by a marker that gives its whole length, so that a client's value cannot make a line
// as long as its request.
inline constexpr std::size_t kMaxQuotedBytes = 256;
std::string quote(std::string_view text);
// The same without the quotes around it.
std::string escaped(std::string_view text);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The first character of a non-empty text. A byte that starts no valid UTF-8 sequence is given as
// kReplacementCharacter with `valid` false and `size` 1.
struct Utf8Char {
  char32_t value;
  std::size_t size;
  bool valid;
};
Utf8Char decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t value);

// Whether `value` is Unicode white space.
bool isSpace(char32_t value);

}  // namespace quillmesh::shared
