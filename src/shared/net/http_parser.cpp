#include "shared/net/http_parser.h"

namespace quillmesh::shared::net {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kMaxBodyReadBytes = 64 << 10;

}  // namespace

bool BodyBudget::reserve(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

bool BodyLease::grow(BodyBudget& budget, std::size_t more) {
  if (!budget.reserve(more)) return false;
  budget_ = &budget;
  bytes_ += more;
  return true;
}

void BodyLease::shrinkTo(std::size_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->release(bytes_ - bytes);
  bytes_ = bytes;
}

template <bool isRequest>
void HttpParser<isRequest>::makeRoom(std::uint64_t bytes) {
  bytes = std::min<std::uint64_t>(bytes, maxBodyBytes_);
  if (dropping_ || bytes <= body.capacity()) return;
  if (budget_ != nullptr && bytes > lease_.bytes() &&
      !lease_.grow(*budget_, bytes - lease_.bytes())) {
    overBudget_ = true;
    return dropBody();
  }
  body.reserve(bytes);
}

template <bool isRequest>
ErrorCode HttpParser<isRequest>::parseBuffered(InputBuffer& input) {
  const bool inHead = !this->is_header_done();
  while (input.size() > 0 && !this->is_done() && !(inHead && this->is_header_done())) {
    ErrorCode error;
    input.consume(this->put(input.cdata(), error));
    if (error == http::error::need_more) {
      // Beast bounds the head, but not a chunk's size line or the trailers.
      return input.size() > kMaxHeadBytes ? http::error::header_limit : ErrorCode();
    }
    if (error) return error;
  }
  return {};
}

template <bool isRequest>
awaitable<ErrorCode> HttpParser<isRequest>::readMore(Transport& transport, InputBuffer& input) {
  std::size_t room = std::max(kHeadReadBytes, input.capacity() - input.size());
  if (this->is_header_done()) {
    room = std::max(room, std::min<std::size_t>(this->content_length_remaining().value_or(0),
                                                kMaxBodyReadBytes));
  }
  const IoResult read = co_await transport.readSome(input.prepare(room));
  input.commit(read.bytes);
  if (read.error == asio::error::eof && this->is_header_done() && this->need_eof()) {
    ErrorCode error;
    this->put_eof(error);
    co_return error;
  }
  if (read.error) co_return read.error;

  const ErrorCode error = parseBuffered(input);
  // A read that fills its room means there is more where it came from.
  if (read.bytes == room && !this->is_done()) input.reserve(std::min(2 * room, kMaxBodyReadBytes));
  co_return error;
}

template <bool isRequest>
awaitable<ErrorCode> HttpParser<isRequest>::readHead(Transport& transport, InputBuffer& input) {
  ErrorCode error = parseBuffered(input);
  while (!error && !this->is_header_done()) error = co_await readMore(transport, input);
  co_return error;
}

template class HttpParser<true>;
template class HttpParser<false>;

}  // namespace quillmesh::shared::net
