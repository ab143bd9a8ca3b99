// A reader of our own, because nlohmann's refuses what peers do send (a text cut in the middle of a
// surrogate pair or a UTF-8 sequence), keeps integers apart from doubles and has no depth limit.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "shared/json.h"
#include "shared/json_scan.h"
#include "shared/text.h"

namespace quillmesh::shared {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text, Integers integers = Integers::AsDoubles)
      : text_(text), integers_(integers) {}

  Result<Json> read(Trailing trailing) {
    Json out;
    if (!value(out, 0)) return fail("{}", error_);
    skipSpace();
    if (trailing == Trailing::Refuse && pos_ < text_.size()) {
      unexpected("after top-level value");
      return fail("{}", error_);
    }
    return out;
  }

  Result<> readMembers(JsonMemberSink& sink, Trailing trailing) {
    skipSpace();
    if (peek() != '{') {
      const Result<Json> other = read(trailing);
      if (!other) return errorOf(other);
      if (other->is_null()) return {};
      return fail("expected an object, found {}", other->type_name());
    }
    if (!members(sink)) return fail("{}", error_);
    skipSpace();
    if (trailing == Trailing::Refuse && pos_ < text_.size()) {
      unexpected("after top-level value");
      return fail("{}", error_);
    }
    return {};
  }

 private:
  // NUL at the end of the text, which no rule accepts.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  void skipSpace() {
    while (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t') ++pos_;
  }

  bool acceptToken(char c) {
    skipSpace();
    return accept(c);
  }

  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool unexpected(std::string_view where) {
    if (pos_ >= text_.size()) return refuse("unexpected end of JSON input");
    return refuse(fmt::format("invalid character {} {} at offset {}", quote(text_.substr(pos_, 1)),
                              where, pos_));
  }

  bool value(Json& out, int depth) {
    skipSpace();
    const char first = peek();
    if ((first == '{' || first == '[') && depth == kMaxJsonDepth) {
      return refuse("exceeded max depth");
    }
    switch (first) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out = Json::value_t::string;
        return string(out.get_ref<std::string&>());
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (!accept(c)) return unexpected("in literal");
    }
    return true;
  }

  // The members are read in the text's order and sorted once at the end: inserting each in its
  // place would take time quadratic in their number for a text that is out of order.
  bool object(Json& out, int depth) {
    ++pos_;
    out = Json::value_t::object;
    if (acceptToken('}')) return true;
    Json::object_t::storage_type members;
    members.reserve(Json::object_t::kFirstRoom);
    do {
      skipSpace();
      if (peek() != '"') return unexpected("looking for an object key");
      auto& member = members.emplace_back();
      if (!string(member.first)) return false;
      if (!acceptToken(':')) return unexpected("after object key");
      if (!value(member.second, depth)) return false;
    } while (acceptToken(','));
    if (!accept('}')) return unexpected("after object member");
    out.get_ref<Json::object_t&>() = Json::object_t::fromUnsorted(std::move(members));
    return true;
  }

  // The members of the top-level object, as object() reads them.
  bool members(JsonMemberSink& sink) {
    ++pos_;
    if (acceptToken('}')) return true;
    std::string key;
    Json item;
    do {
      skipSpace();
      if (peek() != '"') return unexpected("looking for an object key");
      key.clear();
      if (!string(key)) return false;
      if (!acceptToken(':')) return unexpected("after object key");
      if (!sink.wants(key)) {
        if (!skipValue(1)) return false;
        continue;
      }
      if (!value(item, 1)) return false;
      sink.take(key, item);
    } while (acceptToken(','));
    return accept('}') || unexpected("after object member");
  }

  // Reads a value as value() does, failing where it fails with the same error, and builds nothing.
  bool skipValue(int depth) {
    skipSpace();
    const char first = peek();
    if ((first == '{' || first == '[') && depth == kMaxJsonDepth) {
      return refuse("exceeded max depth");
    }
    switch (first) {
      case '{':
        return skipObject(depth + 1);
      case '[':
        return skipArray(depth + 1);
      case '"':
        return scanString<false>(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        Json unused;  // a number, which holds no memory
        return number(unused);
      }
    }
  }

  bool skipObject(int depth) {
    ++pos_;
    if (acceptToken('}')) return true;
    do {
      skipSpace();
      if (peek() != '"') return unexpected("looking for an object key");
      if (!scanString<false>(nullptr)) return false;
      if (!acceptToken(':')) return unexpected("after object key");
      if (!skipValue(depth)) return false;
    } while (acceptToken(','));
    return accept('}') || unexpected("after object member");
  }

  bool skipArray(int depth) {
    ++pos_;
    if (acceptToken(']')) return true;
    do {
      if (!skipValue(depth)) return false;
    } while (acceptToken(','));
    return accept(']') || unexpected("after array element");
  }

  bool array(Json& out, int depth) {
    ++pos_;
    out = Json::value_t::array;
    auto& elements = out.get_ref<Json::array_t&>();
    if (acceptToken(']')) return true;
    do {
      if (!value(elements.emplace_back(), depth)) return false;
    } while (acceptToken(','));
    return accept(']') || unexpected("after array element");
  }

  bool digits() {
    const std::size_t start = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(Json& out) {
    const std::size_t start = pos_;
    accept('-');
    if (!accept('0') && !digits()) return unexpected("looking for a value");
    if (accept('.') && !digits()) return unexpected("after decimal point");
    if (accept('e') || accept('E')) {
      if (!accept('+')) accept('-');
      if (!digits()) return unexpected("in exponent");
    }
    const std::string_view text = text_.substr(start, pos_ - start);
    if (const auto whole = integers_ == Integers::Keep ? parseInteger(text) : std::nullopt) {
      out = *whole;
      return true;
    }
    // Up to 15 digits are exact as a double, and most numbers (ids, counts) are such.
    constexpr std::size_t kExactDigits = 15;
    const bool negative = text.starts_with('-');
    const std::string_view digitText = text.substr(negative ? 1 : 0);
    if (digitText.size() <= kExactDigits && std::ranges::all_of(digitText, isDigit)) {
      std::int64_t whole = 0;
      for (const char digit : digitText) whole = 10 * whole + (digit - '0');
      const double value = static_cast<double>(whole);
      out = negative ? -value : value;
      return true;
    }
    double parsed = 0;
    if (std::from_chars(text.begin(), text.end(), parsed).ec != std::errc()) {
      // from_chars does not tell too small, which reads as zero, from too large.
      parsed = std::strtod(std::string(text).c_str(), nullptr);
      if (std::isinf(parsed)) return refuse(fmt::format("number out of range at offset {}", start));
    }
    out = parsed;
    return true;
  }

  // Moves past the characters of a string that need no look of their own: texts such as base64
  // contents consist of nothing else.
  void skipPlainASCII() {
    pos_ = json_scan::plainUntil<json_scan::Stops::Json>(text_.data(), pos_, text_.size());
  }

  bool string(std::string& out) { return scanString<true>(&out); }

  // With kKeep, appends the string's text to `out`; without, only reads it for its faults.
  template <bool kKeep>
  bool scanString(std::string* out) {
#if defined(__SSE2__)
    // Most strings are keys and short values: when the first block holds the closing quote and
    // nothing before it that needs a look, the string is copied by one store. The rest is out of
    // line, so that this needs no frame.
    const std::size_t copied = pos_ + 1;
    if (copied + 16 <= text_.size()) {
      const __m128i block =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + copied));
      const unsigned stops = json_scan::stopsIn<json_scan::Stops::Json>(block);
      const auto length = static_cast<std::size_t>(std::countr_zero(stops));
      const std::size_t start = kKeep ? out->size() : 0;
      // A text appended to is left to the loop, which grows it.
      if (stops != 0 && text_[copied + length] == '"' &&
          (!kKeep || out->capacity() >= start + 15)) {
        if constexpr (kKeep) {
          // Room for the whole block within the capacity, of which the text keeps its length.
          out->resize_and_overwrite(start + 15, [&](char* data, std::size_t) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data + start), block);
            return start + length;
          });
        }
        pos_ = copied + length + 1;
        return true;
      }
    }
#endif
    return scanStringOnward<kKeep>(out);
  }

  template <bool kKeep>
  [[gnu::noinline]] bool scanStringOnward(std::string* out) {
    std::size_t copied = ++pos_;
    const auto copyPlain = [&] {
      if constexpr (kKeep) out->append(text_.substr(copied, pos_ - copied));
    };
    for (;;) {
      skipPlainASCII();
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        copyPlain();
        ++pos_;
        return true;
      }
      if (c < 0x20) return unexpected("in string");
      if (c == '\\') {
        copyPlain();
        ++pos_;
        if (!escape<kKeep>(out)) return false;
        copied = pos_;
      } else if (c < 0x80 || !kKeep) {
        // A byte above 0x7F is never a fault: invalid UTF-8 only becomes U+FFFD.
        ++pos_;
      } else if (const Utf8Char decoded = decodeUtf8(text_.substr(pos_)); decoded.valid) {
        pos_ += decoded.size;
      } else {
        copyPlain();
        appendUtf8(*out, kReplacementCharacter);
        copied = ++pos_;
      }
    }
  }

  // The code unit of the "uXXXX" at `at`, if that is what stands there.
  std::optional<char32_t> codeUnit(std::size_t at) const {
    if (at + 5 > text_.size() || text_[at] != 'u') return std::nullopt;
    const char* end = text_.data() + at + 5;
    std::uint16_t unit = 0;
    if (std::from_chars(end - 4, end, unit, 16).ptr != end) return std::nullopt;
    return unit;
  }

  template <bool kKeep>
  bool escape(std::string* out) {
    constexpr std::string_view kLetters = "\"\\/bfnrt";
    constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    if (const std::size_t known = kLetters.find(peek()); known != std::string_view::npos) {
      if constexpr (kKeep) *out += kMeanings[known];
      ++pos_;
      return true;
    }
    const auto unit = codeUnit(pos_);
    if (!unit) return unexpected("in string escape");
    pos_ += 5;

    char32_t value = *unit;
    if (value >= 0xD800 && value <= 0xDFFF) {
      const char32_t low = value < 0xDC00 && peek() == '\\' ? codeUnit(pos_ + 1).value_or(0) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      } else {
        value = kReplacementCharacter;
      }
    }
    if constexpr (kKeep) appendUtf8(*out, value);
    return true;
  }

  std::string_view text_;
  Integers integers_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Result<Json> parseJson(std::string_view text) { return Reader(text).read(Trailing::Refuse); }

Result<> readJsonMembers(std::string_view text, JsonMemberSink& sink, Trailing trailing) {
  return Reader(text).readMembers(sink, trailing);
}

Result<Json> parseJsonObject(std::string_view text, Trailing trailing, Integers integers) {
  Result<Json> value = Reader(text, integers).read(trailing);
  if (!value || value->is_object()) return value;
  if (value->is_null()) return Json::object();
  return fail("expected an object, found {}", value->type_name());
}

}  // namespace quillmesh::shared
