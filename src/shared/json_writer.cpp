#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "shared/json.h"
#include "shared/json_scan.h"
#include "shared/text.h"

namespace quillmesh::shared {
namespace {

void appendEscape(std::string& out, char32_t c) {
  constexpr std::u32string_view kEscaped = U"\"\\\b\f\n\r\t";
  constexpr std::string_view kLetters = "\"\\bfnrt";
  if (const std::size_t known = kEscaped.find(c); known != std::u32string_view::npos) {
    out += '\\';
    out += kLetters[known];
  } else {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
  }
}

// Appends `text` between quotes, with `before` and `after` unless they are 0, in one step: most of
// what is written is a few bytes long, where a call for each byte costs more than the bytes.
void appendQuoted(std::string& out, std::string_view text, char before, char after) {
  const std::size_t size = text.size() + 2 + (before != 0 ? 1 : 0) + (after != 0 ? 1 : 0);
  const std::size_t start = out.size();
  // g++ 12 may pass a larger size than asked for when the string grows: write from the old end.
  out.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
    char* at = data + start;
    if (before != 0) *at++ = before;
    *at++ = '"';
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
    if (after != 0) *at = after;
    return start + size;
  });
}

// Writes `text` as a JSON string, between `before` and `after` unless they are 0. Out of line, so
// that the short texts' path below needs no frame.
[[gnu::noinline]] void appendString(std::string& out, std::string_view text, char before = 0,
                                    char after = 0);

#if defined(__SSE2__)
#if !defined(__clang__)  // clang 16 cannot evaluate libstdc++ 12's strings at compile time
static_assert(std::string().capacity() >= 15);
#endif

// A std::string's first sixteen bytes can always be read: its own buffer holds sixteen and its
// room on the heap more. Most keys and values are shorter than that, and then one load scans them
// and one store copies them; up to twice as long, two blocks that overlap, the first and the last
// sixteen bytes.
constexpr std::size_t kBlock = 16;

struct ShortText {
  __m128i first;
  __m128i last;
  std::size_t lastAt;
  std::size_t length;
  bool plain;  // nothing to escape
};

// Only for a text of up to 2 * kBlock bytes.
[[gnu::always_inline]] inline ShortText shortText(const std::string& text) {
  using json_scan::Stops;
  const auto load = [](const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const std::size_t length = text.size();
  const __m128i first = load(text.data());
  const bool twoBlocks = length >= kBlock;
  const std::size_t lastAt = twoBlocks ? length - kBlock : 0;
  const __m128i last = load(text.data() + lastAt);
  // The bytes past the end of a short text are not its own.
  const unsigned stops = twoBlocks ? json_scan::stopsIn<Stops::JsonAndHtml>(first) |
                                         json_scan::stopsIn<Stops::JsonAndHtml>(last)
                                   : json_scan::stopsIn<Stops::JsonAndHtml>(first) &
                                         ((1u << length) - 1);
  return {first, last, lastAt, length, stops == 0};
}

// Copies the text between quotes to `at`, where a whole block past it may be written over, and
// returns the end.
[[gnu::always_inline]] inline char* putQuoted(char* at, const ShortText& text) {
  *at++ = '"';
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), text.first);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at + text.lastAt), text.last);
  at += text.length;
  *at++ = '"';
  return at;
}
#endif

// The same for the text of a std::string, by blocks where it is short.
void appendString(std::string& out, const std::string& text, char before = 0, char after = 0) {
#if defined(__SSE2__)
  if (text.size() <= 2 * kBlock) {
    const ShortText blocks = shortText(text);
    if (blocks.plain) {
      const std::size_t start = out.size();
      const std::size_t size = blocks.length + 2 + (before != 0 ? 1 : 0) + (after != 0 ? 1 : 0);
      // Room for a whole block, of which what lies beyond the text is written over or cut off.
      const std::size_t room = start + size + kBlock;
      // Grown apart, so that the path of a text that fits needs no frame.
      if (out.capacity() < room) [[unlikely]] {
        out.reserve(room);
        return appendString(out, text, before, after);
      }
      out.resize_and_overwrite(room, [&](char* data, std::size_t) {
        char* at = data + start;
        *at = before;
        at += before != 0 ? 1 : 0;
        at = putQuoted(at, blocks);
        *at = after;
        return start + size;
      });
      return;
    }
  }
#endif
  appendString(out, std::string_view(text), before, after);
}

// A member whose value is a text: `before`, the key, ':' and the text, in one step (one check of
// the room, one setting of the length) where both are short.
void appendTextMember(std::string& out, const std::string& key, const std::string& text,
                      char before) {
#if defined(__SSE2__)
  if (key.size() <= 2 * kBlock && text.size() <= 2 * kBlock) {
    const ShortText name = shortText(key);
    const ShortText value = shortText(text);
    if (name.plain && value.plain) {
      const std::size_t start = out.size();
      const std::size_t size = name.length + value.length + 5 + (before != 0 ? 1 : 0);
      const std::size_t room = start + size + kBlock;
      if (out.capacity() < room) [[unlikely]] {
        out.reserve(room);
        return appendTextMember(out, key, text, before);
      }
      out.resize_and_overwrite(room, [&](char* data, std::size_t) {
        char* at = data + start;
        *at = before;
        at += before != 0 ? 1 : 0;
        at = putQuoted(at, name);
        *at++ = ':';
        putQuoted(at, value);
        return start + size;
      });
      return;
    }
  }
#endif
  appendString(out, key, before, ':');
  appendString(out, text);
}

void appendString(std::string& out, std::string_view text, char before, char after) {
  const auto plainUntil = [&](std::size_t pos) {
    return json_scan::plainUntil<json_scan::Stops::JsonAndHtml>(text.data(), pos, text.size());
  };
  const std::size_t size = text.size();
  // Without calls, since long texts such as base64 contents are plain throughout.
  std::size_t pos = plainUntil(0);
  if (pos == size) return appendQuoted(out, text, before, after);

  if (before != 0) out += before;
  out += '"';
  std::size_t copied = 0;
  while (pos < size) {
    const Utf8Char c = decodeUtf8(text.substr(pos));
    if (!c.valid || c.value < 0x80 || c.value == 0x2028 || c.value == 0x2029) {
      out.append(text.substr(copied, pos - copied));
      appendEscape(out, c.value);
      copied = pos + c.size;
    }
    pos = plainUntil(pos + c.size);
  }
  out.append(text.substr(copied));
  out += '"';
  if (after != 0) out += after;
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  const fmt::format_int text(value);
  out.append(text.data(), text.size());
}

// The shortest digits that read back to `value`, in exponent form only below 1e-6 or from 1e21 on.
void appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // A whole number below 2^53 has no shorter digits that read back to it, so its own are the
  // shortest; most numbers on the wire (ids, counts) are such, and this spares them to_chars.
  constexpr double kExactIntegers = 9007199254740992.0;
  if (std::abs(value) < kExactIntegers && value == std::trunc(value) &&
      !(value == 0 && std::signbit(value))) {
    return appendInteger(out, static_cast<std::int64_t>(value));
  }
  if (std::signbit(value)) out += '-';

  char buffer[32];
  const char* end =
      std::to_chars(buffer, std::end(buffer), std::abs(value), std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer, end);
  const std::size_t mark = scientific.find('e');
  const std::string_view mantissa = scientific.substr(0, mark);
  const auto exponent = *parseInteger(scientific.substr(mark + 1));
  if (exponent < -6 || exponent >= 21) {
    fmt::format_to(std::back_inserter(out), "{}e{:+}", mantissa, exponent);
    return;
  }

  std::string digits(mantissa);
  std::erase(digits, '.');
  if (exponent < 0) {
    out.append("0.").append(-exponent - 1, '0').append(digits);
  } else if (const std::size_t whole = exponent + 1; whole >= digits.size()) {
    out.append(digits).append(whole - digits.size(), '0');
  } else {
    out.append(digits.insert(whole, 1, '.'));
  }
}

}  // namespace

void appendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Through get_ptr, which is inline: the type is known, and get_ref checks it in a call.
      for (const auto& [key, item] : *value.get_ptr<const Json::object_t*>()) {
        const char before = std::exchange(first, false) ? 0 : ',';
        // Most values are texts: written with their key, without the call.
        if (item.is_string()) {
          appendTextMember(out, key, *item.get_ptr<const std::string*>(), before);
        } else {
          appendString(out, key, before, ':');
          appendJson(out, item);
        }
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : *value.get_ptr<const Json::array_t*>()) {
        if (!std::exchange(first, false)) out += ',';
        appendJson(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      return appendString(out, *value.get_ptr<const std::string*>());
    case Json::value_t::number_float:
      return appendDouble(out, value.get<double>());
    case Json::value_t::number_integer:
      return appendInteger(out, value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return appendInteger(out, value.get<std::uint64_t>());
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    default:
      out += "null";
  }
}

namespace {

// A text's buffer beyond this is not kept for the next one.
constexpr std::size_t kMaxKeptScratchBytes = 64 << 10;

std::string& threadScratch() {
  thread_local std::string scratch;
  return scratch;
}

}  // namespace

JsonScratch::JsonScratch(const Json& value) {
  std::string& scratch = threadScratch();
  scratch.clear();
  appendJson(scratch, value);
}

JsonScratch::~JsonScratch() {
  std::string& scratch = threadScratch();
  if (scratch.capacity() > kMaxKeptScratchBytes) std::string().swap(scratch);
}

std::string_view JsonScratch::text() const { return threadScratch(); }

std::string writeJson(const Json& value) { return std::string(JsonScratch(value).text()); }

namespace {

// Deep enough for every tree of a turn, shallow enough for any thread's stack.
constexpr int kFreedInPlaceDepth = 32;

// Empties the containers of `value` from the bottom up, so that each is freed with no child left.
void emptyInPlace(Json& value, int depth) {
  if (depth == kFreedInPlaceDepth) return;
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) {
      if (member.second.is_structured()) emptyInPlace(member.second, depth + 1);
    }
    members.clear();
  } else if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    for (Json& element : elements) {
      if (element.is_structured()) emptyInPlace(element, depth + 1);
    }
    elements.clear();
  }
}

}  // namespace

void freeJson(Json& value) {
  emptyInPlace(value, 0);
  value = nullptr;
}

std::size_t approximateBytes(const Json& value) {
  // What a map node and the allocator add to each value.
  constexpr std::size_t kOverhead = sizeof(Json) + 48;
  switch (value.type()) {
    case Json::value_t::string:
      return kOverhead + value.get_ref<const std::string&>().capacity();
    case Json::value_t::binary:
      return kOverhead + value.get_binary().capacity();
    case Json::value_t::array: {
      std::size_t bytes = kOverhead;
      for (const Json& item : value) bytes += approximateBytes(item);
      return bytes;
    }
    case Json::value_t::object: {
      std::size_t bytes = kOverhead;
      for (const auto& [key, item] : value.items()) {
        bytes += key.capacity() + approximateBytes(item);
      }
      return bytes;
    }
    default:
      return kOverhead;
  }
}

bool isEncodable(const Json& value) {
  if (value.is_structured()) return std::all_of(value.begin(), value.end(), isEncodable);
  return !value.is_number_float() || std::isfinite(value.get<double>());
}

}  // namespace quillmesh::shared
