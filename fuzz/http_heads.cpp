// Heads read in place against Beast's reading of the same bytes: both must give the same message,
// the same error and leave the same bytes, whichever reads the head.
#include "shared/net/http_parser.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace shared = quillmesh::shared;

namespace {

template <bool isRequest>
std::string readingOf(std::string_view bytes, bool headOnly, bool inPlace) {
  shared::net::HttpParser<isRequest> parser(1 << 10);
  if (!inPlace) parser.readAllWithBeast();
  if (headOnly) parser.skip(true);
  shared::net::InputBuffer input;
  const auto room = input.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  input.commit(bytes.size());
  shared::net::ErrorCode error = parser.parseBuffered(input);
  if (!error && parser.is_header_done()) error = parser.parseBuffered(input);

  std::string reading = fmt::format("{} {} {} {} {} {} {} {} {} ", error.message(), input.size(),
                                    parser.is_header_done(), parser.is_done(), parser.method,
                                    parser.target, parser.version, parser.status, parser.body);
  if (!error && parser.is_header_done()) {
    reading += fmt::format("{} {} ", parser.keep_alive(), parser.chunked());
  }
  for (const auto [name, value] : parser.headers) reading += fmt::format("[{}|{}]", name, value);
  return reading;
}

template <bool isRequest>
void expectSameReading(std::string_view bytes, bool headOnly) {
  if (readingOf<isRequest>(bytes, headOnly, true) != readingOf<isRequest>(bytes, headOnly, false)) {
    throw std::logic_error("a head read in place differs from Beast's reading");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses a request or a response, and a response to HEAD.
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 3 == 0) {
    expectSameReading<true>(bytes, false);
  } else {
    expectSameReading<false>(bytes, data[0] % 3 == 2);
  }
  return 0;
}
