// The scan of a JSON string's bytes that the reader and the writer share.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmesh::shared::json_scan {

// Which bytes stop a scan besides the quote, the backslash, control bytes and bytes above 0x7F:
// the writer also escapes '<', '>' and '&', so that a text can sit in HTML.
enum class Stops { Json, JsonAndHtml };

template <Stops kStops>
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  const std::string_view stops = kStops == Stops::Json ? "\"\\" : "\"\\<>&";
  for (int c = 0x20; c < 0x80; ++c) plain[c] = !stops.contains(char(c));
  return plain;
}();

#if defined(__SSE2__)
// A bit for each of the sixteen bytes that stops a scan.
template <Stops kStops>
[[gnu::always_inline]] inline unsigned stopsIn(__m128i bytes) {
  // Signed, so that the bytes above 0x7F count as below the space too.
  __m128i stop = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(' ')),
                              _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                           _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
  if constexpr (kStops == Stops::JsonAndHtml) {
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')),
                                           _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>'))));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The first position from `pos` on, up to `size`, of a byte of `data` that stops the scan. Sixteen
// bytes at a time where they lie within `size`; the bytes before `pos` are never looked at.
template <Stops kStops>
[[gnu::always_inline]] inline std::size_t plainUntil(const char* data, std::size_t pos,
                                                     std::size_t size) {
#if defined(__SSE2__)
  if (size >= 16) {
    const auto stopsAt = [&](std::size_t at) {
      return stopsIn<kStops>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)));
    };
    for (; pos + 16 <= size; pos += 16) {
      if (const unsigned stops = stopsAt(pos); stops != 0) return pos + std::countr_zero(stops);
    }
    if (pos == size) return size;
    // The last sixteen bytes, without those before `pos`.
    const std::size_t last = size - 16;
    const unsigned stops = stopsAt(last) & (~0u << (pos - last));
    return stops != 0 ? last + std::countr_zero(stops) : size;
  }
#endif
  const bool* const plain = kPlain<kStops>.data();
  while (pos < size && plain[static_cast<unsigned char>(data[pos])]) ++pos;
  return pos;
}

}  // namespace quillmesh::shared::json_scan
