/*
 * Converts between text and a signed count of nanoseconds. Parsing strips the sign, then reads
 * number and unit pairs from the front of one shrinking view, each helper consuming what it
 * recognises, and sums them as an unsigned magnitude; the sign is applied at the end. Formatting
 * splits the magnitude back into units. Fractions of a nanosecond are cut off, not rounded.
 */
#include "shared/duration.h"

#include <array>
#include <cstdint>

namespace quillmesh::shared {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// Longer names first, so that "ms" is not read as "m" followed by "s".
constexpr std::array<Unit, 8> kUnits = {{{"ns", 1},
                                         {"us", 1'000},
                                         {"\u00b5s", 1'000},
                                         {"\u03bcs", 1'000},
                                         {"ms", 1'000'000},
                                         {"s", 1'000'000'000},
                                         {"m", 60'000'000'000},
                                         {"h", 3'600'000'000'000}}};

constexpr std::uint64_t kLimit = 1ULL << 63;  // one past the largest positive count

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at the front of `text`, consumed; none when there are none or they overflow.
std::optional<std::uint64_t> readWhole(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && isDigit(text[digits]); ++digits) {
    // Checked before multiplying, so the product cannot wrap. The result may still pass kLimit - 1
    // by up to 2, which the caller's range checks catch.
    if (value > (kLimit - 1) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
  }
  text.remove_prefix(digits);
  return value;
}

// The digits of a fraction as a count of `scale`; digits beyond the 18th cannot matter.
std::uint64_t scaleFraction(std::string_view digits, std::uint64_t scale) {
  digits = digits.substr(0, 18);
  unsigned __int128 numerator = 0;
  unsigned __int128 denominator = 1;
  for (const char digit : digits) {
    numerator = numerator * 10 + static_cast<unsigned>(digit - '0');
    denominator *= 10;
  }
  // 128 bits hold an 18-digit numerator times the largest scale. "5" of a second gives 5 *
  // 1'000'000'000 / 10 = 500'000'000; no digits give 0 / 1 = 0.
  return static_cast<std::uint64_t>(numerator * scale / denominator);
}

const Unit* readUnit(std::string_view& text) {
  for (const Unit& unit : kUnits) {
    if (text.starts_with(unit.name)) {
      text.remove_prefix(unit.name.size());
      return &unit;
    }
  }
  return nullptr;
}

// "1.5" and the like, without trailing zeros.
std::string decimal(std::uint64_t value, std::uint64_t scale) {
  std::string text = std::to_string(value / scale);
  std::uint64_t rest = value % scale;
  if (rest == 0) return text;
  text += '.';
  // Ends at the last nonzero digit: 1'050 over 1'000 writes 0 for 50 / 100, then 5 for 50 / 10, so
  // "1.05". This needs `scale` to be a power of ten.
  for (std::uint64_t digit = scale / 10; rest != 0; digit /= 10) {
    text += static_cast<char>('0' + rest / digit);
    rest %= digit;
  }
  return text;
}

}  // namespace

// Units may repeat and come in any order, as the parts are simply added: "1s1h" equals "1h1s".
std::optional<Duration> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!text.empty()) {
    const std::size_t before = text.size();
    const std::optional<std::uint64_t> whole = readWhole(text);
    if (!whole) return std::nullopt;
    bool hasDigits = text.size() != before;
    std::string_view fraction;
    if (text.starts_with('.')) {
      text.remove_prefix(1);
      std::size_t digits = 0;
      while (digits < text.size() && isDigit(text[digits])) ++digits;
      fraction = text.substr(0, digits);
      text.remove_prefix(digits);
      hasDigits = hasDigits || digits > 0;
    }
    // Digits on either side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!hasDigits) return std::nullopt;
    const Unit* unit = readUnit(text);
    // Dividing the limit instead of multiplying first keeps the product within 2^63, which leaves
    // room in 64 bits for the fraction, less than one unit.
    if (unit == nullptr || *whole > kLimit / unit->nanoseconds) return std::nullopt;
    const std::uint64_t part = *whole * unit->nanoseconds + scaleFraction(fraction, unit->nanoseconds);
    if (part > kLimit || total > kLimit - part) return std::nullopt;
    total += part;
  }
  // A magnitude of 2^63 exists only as a negative count, so it cannot be cast and then negated
  // like the others.
  if (total == kLimit && !negative) return std::nullopt;
  if (total == kLimit) return Duration::min();
  const auto count = static_cast<Duration::rep>(total);
  return Duration(negative ? -count : count);
}

std::string formatDuration(Duration value) {
  if (value == Duration::zero()) return "0s";
  const bool negative = value < Duration::zero();
  // The magnitude of the smallest count fits, unsigned.
  const std::uint64_t count = negative ? 0 - static_cast<std::uint64_t>(value.count())
                                       : static_cast<std::uint64_t>(value.count());
  std::string text = negative ? "-" : "";
  if (count < 1'000) return text + std::to_string(count) + "ns";
  if (count < 1'000'000) return text + decimal(count, 1'000) + "\u00b5s";
  if (count < 1'000'000'000) return text + decimal(count, 1'000'000) + "ms";

  const std::uint64_t hours = count / 3'600'000'000'000;
  const std::uint64_t minutes = count / 60'000'000'000 % 60;
  const std::uint64_t rest = count % 60'000'000'000;
  if (hours > 0) text += std::to_string(hours) + "h";
  // Zero minutes are kept once there are hours: 3'600'000'000'000 gives "1h0m0s", while
  // 90'000'000'000 gives "1m30s".
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + decimal(rest, 1'000'000'000) + "s";
}

}  // namespace quillmesh::shared
