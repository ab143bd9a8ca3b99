// The parser of request and response heads and bodies, chunked ones included, fed in pieces as a
// connection would bring them, with the body kept, dropped or held within a budget.
#include "shared/net/http_parser.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace shared = quillmesh::shared;

namespace {

template <typename Parser>
void parseInPieces(Parser& parser, std::string_view bytes, std::size_t piece) {
  shared::net::InputBuffer input;
  while (!bytes.empty() && !parser.is_done()) {
    const std::size_t taken = std::min(piece, bytes.size());
    const auto room = input.prepare(taken);
    std::memcpy(room.data(), bytes.data(), taken);
    input.commit(taken);
    bytes.remove_prefix(taken);
    if (parser.parseBuffered(input)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first bytes choose how the rest arrives.
  const std::size_t piece = 1 + data[0] % 64;
  const unsigned mode = data[1] % 4;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  shared::net::BodyBudget budget(4096);
  {
    shared::net::RequestParser request(1 << 16);
    if (mode == 1) request.dropBody();
    if (mode == 2) request.holdBodyWithin(budget);
    parseInPieces(request, bytes, piece);
    if (request.is_header_done()) {
      request.headers.values("Transfer-Encoding");
      request.headers.hasToken("Connection", "close");
    }
    if (mode == 1 && !request.body.empty()) throw std::logic_error("a dropped body was kept");
    const shared::net::BodyLease lease = request.takeLease();
    if (lease.bytes() > 4096 || budget.held() != lease.bytes()) {
      throw std::logic_error("the body went beyond its budget");
    }
  }
  if (budget.held() != 0) throw std::logic_error("the budget was not given back");

  shared::net::ResponseParser response;
  if (mode == 3) response.skip(true);
  parseInPieces(response, bytes, piece);
  return 0;
}
