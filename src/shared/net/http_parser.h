// Beast's HTTP parser, filling plain strings. Private to shared/net.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <string>

#include "shared/net/headers.h"
#include "shared/net/transport.h"

namespace quillmesh::shared::net {

// Bytes read from a connection and not yet parsed.
using InputBuffer = boost::beast::flat_buffer;

inline constexpr std::size_t kMaxHeadBytes = 64 << 10;

// Room for the next read of a head. Small, since every waiting connection holds it.
inline constexpr std::size_t kHeadReadBytes = 1024;

// The bytes of request bodies that a server holds at once, its connections together. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // False, taking nothing, when `bytes` more would go beyond the limit.
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes) { held_ -= bytes; }
  std::size_t held() const { return held_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_ = 0;
};

// A share of a BodyBudget, given back when it is destroyed.
class BodyLease {
 public:
  BodyLease() = default;
  BodyLease(BodyLease&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  BodyLease& operator=(BodyLease other) noexcept {
    std::swap(budget_, other.budget_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~BodyLease() {
    if (budget_ != nullptr) budget_->release(bytes_);
  }

  // Takes `more` of `budget`, which must be the one already held from; false when it has no room.
  bool grow(BodyBudget& budget, std::size_t more);
  // Gives back what it holds beyond `bytes`.
  void shrinkTo(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// Beast's parser, but that a head of the plainest kind that has come whole (see takePlainHead)
// is read in place, and its body counted here, sparing Beast's work on each field. Such a head is
// one that Beast accepts and reads the same way; any other goes to Beast.
template <bool isRequest>
class HttpParser final : private boost::beast::http::basic_parser<isRequest> {
  using Beast = boost::beast::http::basic_parser<isRequest>;

 public:
  explicit HttpParser(std::uint64_t maxBodyBytes = UINT64_MAX) : maxBodyBytes_(maxBodyBytes) {
    this->header_limit(kMaxHeadBytes);
    this->body_limit(maxBodyBytes);
  }

  bool is_header_done() const { return plain_ != Plain::No || Beast::is_header_done(); }
  bool is_done() const { return plain_ == Plain::No ? Beast::is_done() : plain_ == Plain::Done; }
  // Only once the head is done.
  bool keep_alive() const { return plain_ == Plain::No ? Beast::keep_alive() : version == 11; }
  bool chunked() const { return plain_ == Plain::No && Beast::chunked(); }
  bool need_eof() const { return plain_ == Plain::No && Beast::need_eof(); }
  // A response to HEAD: its head is all.
  void skip(bool skip) {
    skipBody_ = skip;
    Beast::skip(skip);
  }

  // Whether the head was read in place. For tests, which compare both readings.
  bool readInPlace() const { return plain_ != Plain::No; }
  // Leaves every head to Beast. For tests, which compare both readings.
  void readAllWithBeast() { inPlace_ = false; }

  // Parses what `input` holds, up to the end of the head or of the message.
  ErrorCode parseBuffered(InputBuffer& input);

  // Reads once from `transport` and parses as parseBuffered does.
  awaitable<ErrorCode> readMore(Transport& transport, InputBuffer& input);

  // Reads and parses up to the end of the head.
  awaitable<ErrorCode> readHead(Transport& transport, InputBuffer& input);

  // From now on the body is counted and dropped, not kept.
  void dropBody() {
    dropping_ = true;
    std::string().swap(body);
    lease_ = {};
  }
  // Keeps the body within `budget`: the part that would go beyond it is dropped like the rest of
  // the body, and overBudget() is set.
  void holdBodyWithin(BodyBudget& budget) { budget_ = &budget; }
  bool overBudget() const { return overBudget_; }
  // The share of the budget that `body` holds.
  BodyLease takeLease() { return std::move(lease_); }

  std::string method;
  std::string target;
  int status = 0;
  int version = 0;  // 10 or 11
  Headers headers;
  std::string body;  // what has been parsed and not yet taken

 private:
  using Text = boost::beast::string_view;
  using Length = boost::optional<std::uint64_t>;

  // Where a head read in place stands; No while Beast reads the message.
  enum class Plain : std::uint8_t { No, Body, Done };

  // Reads the head at the start of `input` in place when it has come whole and is of the plainest
  // kind; false, having changed nothing, for any other, which Beast then reads.
  bool takePlainHead(InputBuffer& input);
  // Takes what `input` holds of the body of a head read in place.
  void takePlainBody(InputBuffer& input);
  std::uint64_t bodyLeft() const {
    return plain_ == Plain::No ? Beast::content_length_remaining().value_or(0) : plainBodyLeft_;
  }

  void on_request_impl(boost::beast::http::verb, Text methodText, Text targetText, int httpVersion,
                       ErrorCode&) override {
    method = methodText;
    target = targetText;
    version = httpVersion;
  }
  void on_response_impl(int code, Text, int httpVersion, ErrorCode&) override {
    status = code;
    version = httpVersion;
  }
  void on_field_impl(boost::beast::http::field, Text name, Text value, ErrorCode&) override {
    // A trailer must not pass for a header.
    if (!headComplete_) headers.add(name, value);
  }
  void on_header_impl(ErrorCode&) override { headComplete_ = true; }
  // A budgeted body is taken whole, so it may as well hold its room from the start.
  void on_body_init_impl(const Length& length, ErrorCode&) override {
    if (length && budget_ != nullptr) makeRoom(*length);
  }
  std::size_t on_body_impl(Text bytes, ErrorCode&) override {
    if (!dropping_ && body.size() + bytes.size() > body.capacity()) {
      makeRoom(std::max(2 * body.capacity(), body.size() + bytes.size()));
    }
    if (!dropping_) body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, Text, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, Text bytes, ErrorCode& error) override {
    return on_body_impl(bytes, error);
  }
  void on_finish_impl(ErrorCode&) override {}

  // Gives `body` room for `bytes`, taking them from the budget first.
  void makeRoom(std::uint64_t bytes);

  const std::uint64_t maxBodyBytes_;
  std::uint64_t plainBodyLeft_ = 0;
  Plain plain_ = Plain::No;
  bool plainBodyBegun_ = false;
  bool skipBody_ = false;
  bool inPlace_ = true;
  bool headComplete_ = false;
  bool dropping_ = false;
  bool overBudget_ = false;
  BodyBudget* budget_ = nullptr;
  BodyLease lease_;
};

using RequestParser = HttpParser<true>;
using ResponseParser = HttpParser<false>;

extern template class HttpParser<true>;
extern template class HttpParser<false>;

}  // namespace quillmesh::shared::net
