// Beast's HTTP parser, filling plain strings. Private to shared/net.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <string>

#include "shared/net/headers.h"
#include "shared/net/transport.h"

namespace quillmesh::shared {

// Bytes read from a connection and not yet parsed.
using InputBuffer = boost::beast::flat_buffer;

inline constexpr std::size_t kMaxHeadBytes = 64 << 10;

// Room for the next read of a head. Small, since every waiting connection holds it.
inline constexpr std::size_t kHeadReadBytes = 1024;

template <bool isRequest>
class HttpParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  explicit HttpParser(std::uint64_t maxBodyBytes = UINT64_MAX) {
    this->header_limit(kMaxHeadBytes);
    this->body_limit(maxBodyBytes);
  }

  // Parses what `input` holds, up to the end of the head or of the message.
  ErrorCode parseBuffered(InputBuffer& input);

  // Reads once from `transport` and parses as parseBuffered does.
  awaitable<ErrorCode> readMore(Transport& transport, InputBuffer& input);

  // Reads and parses up to the end of the head.
  awaitable<ErrorCode> readHead(Transport& transport, InputBuffer& input);

  std::string method;
  std::string target;
  int status = 0;
  int version = 0;  // 10 or 11
  Headers headers;
  std::string body;  // what has been parsed and not yet taken

 private:
  using Text = boost::beast::string_view;
  using Length = boost::optional<std::uint64_t>;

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
  void on_body_init_impl(const Length&, ErrorCode&) override {}
  std::size_t on_body_impl(Text bytes, ErrorCode&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, Text, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, Text bytes, ErrorCode& error) override {
    return on_body_impl(bytes, error);
  }
  void on_finish_impl(ErrorCode&) override {}

  bool headComplete_ = false;
};

using RequestParser = HttpParser<true>;
using ResponseParser = HttpParser<false>;

extern template class HttpParser<true>;
extern template class HttpParser<false>;

}  // namespace quillmesh::shared
