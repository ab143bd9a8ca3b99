#include "shared/net/http_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

namespace quillmesh::shared::net {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kMaxBodyReadBytes = 64 << 10;

// A head read in place is far shorter than the head limit, which Beast then never meets.
constexpr std::size_t kMaxPlainHeadBytes = 4096;
constexpr std::size_t kMaxPlainFields = 32;
// Fewer digits than would overflow Beast's count.
constexpr std::size_t kMaxPlainLengthDigits = 18;

// The bytes a plain head may hold, each class within what Beast accepts in that place and reads
// the same way.
enum CharClass : std::uint8_t {
  kUpper = 1,    // of a method
  kDigit = 2,    // of a status or a length
  kName = 4,     // of a field's name: letters, digits, '-' and '_'
  kVisible = 8,  // of a target; with blanks, of a reason or a value
  kBlank = 16,   // around a value, or inside it
};

constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x21; c < 0x7F; ++c) classes[c] |= kVisible;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kUpper | kName;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kName;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kDigit | kName;
  classes['-'] |= kName;
  classes['_'] |= kName;
  classes[' '] |= kBlank;
  classes['\t'] |= kBlank;
  return classes;
}();

bool isOf(char c, std::uint8_t classes) {
  return (kCharClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// Moves `p` past the bytes of `classes`.
const char* skipOf(const char* p, const char* end, std::uint8_t classes) {
  while (p < end && isOf(*p, classes)) ++p;
  return p;
}

// Moves `p` past a CRLF; false when there is none at `p`.
bool skipLineEnd(const char*& p, const char* end) {
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
  p += 2;
  return true;
}

// Whether a field's `name` is `lower`, a name in lower case. Names are of kName bytes only, which
// setting the bit of lower case changes from an upper to a lower case letter and otherwise only
// from '_', which no lower name holds. Compared eight bytes at a time.
bool isNamed(std::string_view name, std::string_view lower) {
  constexpr std::uint64_t kLowerCase = 0x2020202020202020;
  const std::size_t size = name.size();
  if (size != lower.size()) return false;
  if (size < 8) {
    return std::ranges::equal(name, lower, [](char a, char b) { return (a | 0x20) == b; });
  }
  const auto sameAt = [&](std::size_t at) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, name.data() + at, 8);
    std::memcpy(&b, lower.data() + at, 8);
    return (a | kLowerCase) == b;
  };
  for (std::size_t at = 0; at + 8 < size; at += 8) {
    if (!sameAt(at)) return false;
  }
  return sameAt(size - 8);
}

int versionOf(std::string_view text) {
  if (text == "HTTP/1.1") return 11;
  if (text == "HTTP/1.0") return 10;
  return 0;
}

struct PlainHead {
  std::string_view method;
  std::string_view target;
  int version = 0;
  int status = 0;
  // Left unset but for the first fieldCount: a head is read for each request.
  struct Field {
    const char* name;
    const char* value;
    std::uint32_t nameBytes;
    std::uint32_t valueBytes;
  };
  std::array<Field, kMaxPlainFields> fields;
  std::size_t fieldCount = 0;
  std::optional<std::uint64_t> length;
  std::size_t bytes = 0;  // up to the end of the blank line
};

// A field that changes how the message is framed or whether the connection goes on; only a plain
// Content-Length is read in place.
bool readFramingField(std::string_view name, std::string_view value, PlainHead& head) {
  switch (name.size()) {
    case 7:
      return !isNamed(name, "upgrade");
    case 10:
      return !isNamed(name, "connection");
    case 16:
      return !isNamed(name, "proxy-connection");
    case 17:
      return !isNamed(name, "transfer-encoding");
    case 14:
      break;
    default:
      return true;
  }
  if (!isNamed(name, "content-length")) return true;
  const char* const valueEnd = value.data() + value.size();
  if (head.length || value.empty() || value.size() > kMaxPlainLengthDigits ||
      skipOf(value.data(), valueEnd, kDigit) != valueEnd) {
    return false;
  }
  head.length = 0;
  for (const char digit : value) *head.length = *head.length * 10 + (digit - '0');
  return true;
}

template <bool isRequest>
bool readStartLine(const char*& p, const char* end, PlainHead& head) {
  if constexpr (isRequest) {
    const char* const method = p;
    p = skipOf(p, end, kUpper);
    if (p == method || p == end || *p != ' ') return false;
    head.method = {method, p};
    const char* const target = ++p;
    p = skipOf(p, end, kVisible);
    if (p == target || p == end || *p != ' ') return false;
    head.target = {target, p};
    ++p;
    if (end - p < 8) return false;
    head.version = versionOf({p, 8});
    p += 8;
  } else {
    constexpr std::size_t kReasonStart = 13;  // "HTTP/1.1 200 "
    if (end - p < static_cast<std::ptrdiff_t>(kReasonStart) || p[8] != ' ' || p[12] != ' ' ||
        !isOf(p[9], kDigit) || !isOf(p[10], kDigit) || !isOf(p[11], kDigit)) {
      return false;
    }
    head.version = versionOf({p, 8});
    head.status = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
    p = skipOf(p + kReasonStart, end, kVisible | kBlank);
  }
  return head.version != 0 && skipLineEnd(p, end);
}

// Reads the head at the start of `bytes`; false unless it is whole and of the plainest kind:
// HTTP/1.1 or 1.0, a method of capital letters, a target of visible ASCII, at most kMaxPlainFields
// fields within kMaxPlainHeadBytes, each named with letters, digits, '-' and '_' and valued with
// visible ASCII and blanks, on lines that end with CRLF; no field of the connection, of a transfer
// coding or of an upgrade, and at most one Content-Length, of digits alone.
template <bool isRequest>
bool readPlainHead(std::string_view bytes, PlainHead& head) {
  const char* p = bytes.data();
  const char* const end = p + std::min(bytes.size(), kMaxPlainHeadBytes);
  if (!readStartLine<isRequest>(p, end, head)) return false;
  while (!skipLineEnd(p, end)) {
    const char* const name = p;
    p = skipOf(p, end, kName);
    if (p == name || p == end || *p != ':' || head.fieldCount == kMaxPlainFields) return false;
    const std::string_view fieldName(name, p);
    p = skipOf(p + 1, end, kBlank);
    const char* const value = p;
    p = skipOf(p, end, kVisible | kBlank);
    const char* valueEnd = p;
    while (valueEnd > value && isOf(valueEnd[-1], kBlank)) --valueEnd;
    if (!skipLineEnd(p, end)) return false;
    const std::string_view fieldValue(value, valueEnd);
    head.fields[head.fieldCount++] = {name, value, static_cast<std::uint32_t>(fieldName.size()),
                                      static_cast<std::uint32_t>(fieldValue.size())};
    if (!readFramingField(fieldName, fieldValue, head)) return false;
  }
  head.bytes = p - bytes.data();
  return true;
}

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
bool HttpParser<isRequest>::takePlainHead(InputBuffer& input) {
  if (!inPlace_ || skipBody_ || this->got_some()) return false;
  PlainHead head;
  const std::string_view bytes(static_cast<const char*>(input.cdata().data()), input.size());
  if (!readPlainHead<isRequest>(bytes, head)) return false;
  // Where Beast would find no body, a body to the end, or one beyond the limit, it reads the head.
  if constexpr (isRequest) {
    if (head.length.value_or(0) > maxBodyBytes_) return false;
  } else {
    if (!head.length || *head.length > maxBodyBytes_ || head.status < 200 || head.status == 204 ||
        head.status == 304) {
      return false;
    }
  }

  if constexpr (isRequest) {
    method = head.method;
    target = head.target;
  } else {
    status = head.status;
  }
  version = head.version;
  // Lines written as Headers keeps them, "name: value\r\n", go in a run at a time with one copy.
  std::array<Headers::Lengths, kMaxPlainFields> run;
  for (std::size_t field = 0; field < head.fieldCount;) {
    std::size_t count = 0;
    for (; field + count < head.fieldCount; ++count) {
      const PlainHead::Field& read = head.fields[field + count];
      if (read.value != read.name + read.nameBytes + 2 || read.value[-1] != ' ' ||
          read.value[read.valueBytes] != '\r') {
        break;
      }
      run[count] = {read.nameBytes, read.valueBytes};
    }
    if (count > 0) {
      const PlainHead::Field& last = head.fields[field + count - 1];
      const char* const end = last.value + last.valueBytes + 2;
      headers.addLines({head.fields[field].name, end}, {run.data(), count});
      field += count;
    } else {
      const PlainHead::Field& read = head.fields[field++];
      headers.add({read.name, read.nameBytes}, {read.value, read.valueBytes});
    }
  }
  headComplete_ = true;
  input.consume(head.bytes);
  plainBodyLeft_ = head.length.value_or(0);
  plain_ = plainBodyLeft_ > 0 ? Plain::Body : Plain::Done;
  return true;
}

// As Beast takes a body of known length: its room is made once its first bytes have come.
template <bool isRequest>
void HttpParser<isRequest>::takePlainBody(InputBuffer& input) {
  if (plain_ != Plain::Body || input.size() == 0) return;
  ErrorCode none;  // the body's callbacks fail with none
  if (!std::exchange(plainBodyBegun_, true)) on_body_init_impl(Length(plainBodyLeft_), none);
  const std::size_t taken = std::min<std::uint64_t>(plainBodyLeft_, input.size());
  on_body_impl(Text(static_cast<const char*>(input.cdata().data()), taken), none);
  input.consume(taken);
  plainBodyLeft_ -= taken;
  if (plainBodyLeft_ == 0) plain_ = Plain::Done;
}

template <bool isRequest>
ErrorCode HttpParser<isRequest>::parseBuffered(InputBuffer& input) {
  const bool inHead = !this->is_header_done();
  if (inHead && takePlainHead(input)) return {};
  if (plain_ != Plain::No) {
    takePlainBody(input);
    return {};
  }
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
    room = std::max(room, std::min<std::size_t>(bodyLeft(), kMaxBodyReadBytes));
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
