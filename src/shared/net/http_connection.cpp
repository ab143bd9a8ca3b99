#include "shared/net/http_connection.h"

#include <fmt/chrono.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "shared/log.h"
#include "shared/rpc.h"
#include "shared/text.h"

namespace quillmesh::shared::net {
namespace {

namespace http = boost::beast::http;

// How long a closing connection waits for the client to finish sending or reading.
constexpr auto kLingerTimeout = std::chrono::seconds(2);

std::string_view reasonOf(int status) {
  return http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
}

bool mayHaveBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The framing line of a body of known length, formatted in place.
class ContentLengthLine {
 public:
  explicit ContentLengthLine(std::uint64_t bytes) {
    constexpr std::string_view kName = "Content-Length: ";
    const fmt::format_int digits(bytes);
    char* out = std::ranges::copy(kName, text_.data()).out;
    out = std::copy(digits.data(), digits.data() + digits.size(), out);
    *out++ = '\r';
    *out++ = '\n';
    size_ = out - text_.data();
  }
  operator std::string_view() const { return {text_.data(), size_}; }

 private:
  std::array<char, 40> text_;  // room for the longest length
  std::size_t size_;
};

// For the client's next request, which follows the answer to its last.
thread_local LookAhead nextRequestLooks;

// A plain response is made here and mostly sent at once, so it needs no memory of its own.
std::string& threadWire() {
  thread_local std::string wire;
  return wire;
}

std::string_view dateLine() {
  thread_local std::time_t second = 0;
  thread_local std::string line;
  if (const std::time_t now = std::time(nullptr); now != second) {
    second = now;
    line = fmt::format("Date: {:%a, %d %b %Y %H:%M:%S} GMT\r\n", fmt::gmtime(now));
  }
  return line;
}

// The decoded path of a request target. Queries are not looked at: browsers leave characters in
// them that a strict URL parser refuses.
std::optional<std::string> pathOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/') && path != "*") {
    const auto absolute = boost::urls::parse_uri(path);
    if (!absolute) return std::nullopt;
    return absolute->encoded_path().empty() ? "/" : absolute->path();
  }
  if (!path.contains('%')) return std::string(path);
  const auto escaped = boost::urls::make_pct_string_view(path);
  if (!escaped) return std::nullopt;
  return escaped->decode();
}

struct Refusal {
  int status = 0;
  std::string message;
};

// An HTTP/1.1 request names its host once, and a transfer coding that nobody here can decode is
// not implemented, even before chunked.
Refusal framingRefusal(const RequestParser& parser) {
  if (parser.version >= 11 && parser.headers.count("Host") != 1) {
    return {400, "an HTTP/1.1 request needs exactly one Host header"};
  }
  if (!parser.headers.has("Transfer-Encoding")) return {};
  // Beast reads any other last coding as "no body", which would make the body a request.
  if (!parser.chunked())
    return {400, "malformed request: chunked must be the last transfer coding"};
  for (const std::string& value : parser.headers.values("Transfer-Encoding")) {
    for (const std::string& coding : splitTrimmed(value, ',')) {
      if (!equalsIgnoreCase(coding, "chunked")) {
        return {501, fmt::format("unsupported transfer coding {}", quote(coding))};
      }
    }
  }
  return {};
}

// The status that refuses a request as a WebSocket handshake; 0 for a valid one.
int handshakeRefusal(const HttpRequest& request) {
  const Headers& headers = request.headers;
  if (!headers.hasToken("Connection", "upgrade") || !headers.hasToken("Upgrade", "websocket")) {
    return 400;
  }
  if (request.method != "GET") return 405;
  const bool valid = headers.get("Sec-WebSocket-Version") == "13" &&
                     headers.has("Sec-WebSocket-Key") && !request.bodyUnreadable;
  return valid ? 0 : 400;
}

}  // namespace

HttpConnection::HttpConnection(std::shared_ptr<Transport> transport, const HttpHandler& handler,
                               const HttpServerOptions& options, BodyBudget& bodyBudget,
                               std::function<void()> departed)
    : transport_(std::move(transport)),
      handler_(handler),
      options_(options),
      bodyBudget_(bodyBudget),
      watchdog_(transport_),
      departed_(std::move(departed)) {}

// Taken out first: calling it may destroy this connection.
void HttpConnection::depart() {
  if (const std::function<void()> departed = std::exchange(departed_, nullptr)) departed();
}

awaitable<void> HttpConnection::run(Departure /*departure*/) {
  const Defer close([this] {
    endExchange();
    if (webSocket_) webSocket_->abort();
    watchdog_.stop();
    transport_->close();
  });

  for (Duration patience = options_.readTimeout; !draining_; patience = options_.idleTimeout) {
    if (input_.size() == 0) {
      watchdog_.expireAfter(patience);
      idle_ = true;
      const IoResult first =
          co_await transport_->readFollowing(input_.prepare(kHeadReadBytes), nextRequestLooks);
      idle_ = false;
      if (first.error) co_return;
      input_.commit(first.bytes);
    }

    Arrival arrival = takeRequestInTime();
    if (arrival == Arrival::Partial) {
      arrival = co_await readRequest();
      watchdog_.expireAfter(options_.writeTimeout);
    }
    if (arrival == Arrival::Closed) co_return;
    // The handler runs in this frame, and a plain response is written from it: a request holds
    // two frames less, and a stream holds one less for as long as it is open.
    if (arrival == Arrival::Request) {
      try {
        awaitable<void> handled = handler_(*this);
        if (handled.valid()) co_await std::move(handled);
      } catch (const std::exception& e) {
        if (isCancellation(e)) throw;
        handlerFailed(e);
      }
    }

    const bool streamed = current_.writer || current_.upgraded;
    // What the kernel did not take at once waits in the body's place, which it no longer needs.
    if (!streamed) current_.body = sendPlainResponse();
    const bool lingers =
        !current_.keepAlive && (arrival == Arrival::Refused || current_.request.bodyUnreadable);
    // The waits that end a response are made in a frame of their own, and only when there are any:
    // this frame, in which a stream waits for its end, then has no room for them.
    if (streamed || !current_.body.empty() || lingers) {
      const bool goesOn = co_await finishResponse(lingers);
      if (!goesOn) co_return;
    } else if (!current_.keepAlive) {
      co_return;
    }
    endExchange();
  }
}

void HttpConnection::drain() {
  draining_ = true;
  if (webSocket_) webSocket_->drain();
  if (idle_) transport_->close();
}

// A request that came whole is taken at the moment it is looked at, so one reading of the clock
// starts the read's deadline and the response's.
HttpConnection::Arrival HttpConnection::takeRequestInTime() {
  const SteadyTime now = steadyNow();
  watchdog_.expireAt(deadlineAfter(options_.readTimeout, now));
  const Arrival arrival = takeBufferedRequest();
  if (arrival != Arrival::Partial) watchdog_.expireAt(deadlineAfter(options_.writeTimeout, now));
  return arrival;
}

// Not a coroutine: a request that came whole, as nearly all do, is taken without a frame of its
// own.
HttpConnection::Arrival HttpConnection::takeBufferedRequest() {
  RequestParser parser(options_.maxBodyBytes);
  parser.headers = std::move(current_.request.headers);
  const auto leave = [&] {
    unfinished_ = std::make_unique<RequestParser>(std::move(parser));
    return Arrival::Partial;
  };
  ErrorCode error = parser.parseBuffered(input_);
  if (!error && !parser.is_header_done()) return leave();
  if (const std::optional<Arrival> refused = beginRequest(parser, error)) return *refused;
  if (!error) error = parser.parseBuffered(input_);
  if (!error && !parser.is_done()) return leave();
  return finishRequest(parser, error);
}

awaitable<HttpConnection::Arrival> HttpConnection::readRequest() {
  const std::unique_ptr<RequestParser> parser = std::move(unfinished_);
  ErrorCode error;
  if (!parser->is_header_done()) {
    error = co_await parser->readHead(*transport_, input_);
    if (const std::optional<Arrival> refused = beginRequest(*parser, error)) co_return *refused;
  }

  // A body that stops coming is answered, so its deadline only interrupts the reads.
  watchdog_.onExpiry(Watchdog::Expiry::Cancel);
  const Defer closeAtDeadlines([&] { watchdog_.onExpiry(Watchdog::Expiry::Close); });
  if (!error) error = parser->parseBuffered(input_);
  if (!error && !parser->is_done() &&
      current_.request.headers.hasToken("Expect", "100-continue")) {
    error = co_await transport_->writeAll("HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (!error && !parser->is_done()) {
    // A deadline that passed between two reads found nothing to interrupt.
    if (watchdog_.expired()) error = asio::error::timed_out;
    if (!error) error = co_await parser->readMore(*transport_, input_);
  }
  co_return finishRequest(*parser, error);
}

std::optional<HttpConnection::Arrival> HttpConnection::beginRequest(RequestParser& parser,
                                                                    const ErrorCode& error) {
  // A declared length over the limit is found with the head, but is a fault of the body.
  if (error && error != http::error::body_limit) {
    if (error.category() != make_error_code(http::error::need_more).category()) {
      return Arrival::Closed;
    }
    if (error == http::error::header_limit) {
      refuse(431, "request head too large");
    } else {
      refuse(400, "malformed request");
    }
    return Arrival::Refused;
  }
  std::optional<std::string> path = pathOf(parser.target);
  Refusal refusal = path ? framingRefusal(parser) : Refusal{400, "malformed request target"};
  if (refusal.status != 0) {
    refuse(refusal.status, refusal.message);
    return Arrival::Refused;
  }

  current_.http10 = parser.version < 11;
  HttpRequest& request = current_.request;
  request = {.method = std::move(parser.method),
             .target = std::move(parser.target),
             .path = std::move(*path),
             .headers = std::move(parser.headers)};
  request.bodyDropped = options_.keepBody && !options_.keepBody(request);
  if (request.bodyDropped) {
    parser.dropBody();
  } else {
    parser.holdBodyWithin(bodyBudget_);
  }
  return std::nullopt;
}

HttpConnection::Arrival HttpConnection::finishRequest(RequestParser& parser,
                                                      const ErrorCode& error) {
  if (input_.capacity() > kHeadReadBytes) input_.shrink_to_fit();
  HttpRequest& request = current_.request;
  current_.keepAlive = !error && parser.keep_alive();
  request.bodyUnreadable = error.failed();
  request.bodyOverBudget = parser.overBudget();
  request.bodyDropped = request.bodyDropped || request.bodyOverBudget;
  if (!error) {
    request.body = std::move(parser.body);
    current_.bodyLease = parser.takeLease();
  }
  return Arrival::Request;
}

void HttpConnection::handlerFailed(const std::exception& thrown) {
  logf("level=error component=http event=handler_failed path={} error={}",
       quote(current_.request.path), quote(thrown.what()));
  if (current_.writer) current_.writer->abort();
  refuse(500, "internal error");
}

awaitable<bool> HttpConnection::finishResponse(bool lingers) {
  bool sent = true;
  if (current_.upgraded) {
    if (webSocket_) co_await withTimeout(webSocket_->flush(), kLingerTimeout);
    co_return false;
  }
  if (current_.writer) {
    const bool whole = current_.writer->end();
    const bool flushed = co_await current_.writer->flush();
    sent = whole && flushed;
  } else if (!current_.body.empty()) {
    const ErrorCode error = co_await transport_->writeAll(current_.body);
    sent = !error;
  }
  if (!sent) co_return false;
  if (!current_.keepAlive) {
    if (lingers) co_await linger();
    co_return false;
  }
  co_return true;
}

std::string HttpConnection::sendPlainResponse() {
  constexpr std::size_t kMaxKeptWireBytes = 64 << 10;
  std::string& wire = threadWire();
  wire.clear();
  if (!mayHaveBody(current_.status)) {
    appendHead(wire, "");
  } else {
    appendHead(wire, ContentLengthLine(current_.body.size()));
    if (current_.request.method != "HEAD") wire += current_.body;
  }
  std::string unsent(std::string_view(wire).substr(transport_->tryWrite(wire)));
  if (wire.capacity() > kMaxKeptWireBytes) std::string().swap(wire);
  return unsent;
}

// Closing with unread input resets the connection, and the client would never see the refusal.
awaitable<void> HttpConnection::linger() {
  constexpr std::size_t kDiscardBytes = 64 << 10;
  ErrorCode error;
  transport_->socket().shutdown(asio::socket_base::shutdown_send, error);
  watchdog_.expireAfter(kLingerTimeout);
  input_.clear();
  while (!error) {
    const IoResult read = co_await transport_->readSome(input_.prepare(kDiscardBytes));
    error = read.error;
  }
}

void HttpConnection::respond(int status, std::string body) {
  current_.status = status;
  current_.body = std::move(body);
}

void HttpConnection::releaseBody() {
  std::string().swap(current_.request.body);
  current_.bodyLease = {};
}

void HttpConnection::refuse(int status, std::string_view message) {
  current_.keepAlive = false;
  current_.headers = {};
  current_.headers.set("Content-Type", "application/json");
  const int code = status >= 500 && status != 501 ? rpc_code::kInternal : rpc_code::kInvalidRequest;
  respond(status, writeJson(ErrorEnvelope(nullptr, code, message)) + '\n');
}

// Also settles whether the connection outlives this response.
void HttpConnection::appendHead(std::string& out, std::string_view framing) {
  Headers& headers = current_.headers;
  if (draining_ || headers.hasToken("Connection", "close")) current_.keepAlive = false;
  if (!current_.keepAlive) {
    headers.set("Connection", "close");
  } else if (current_.http10) {
    headers.set("Connection", "keep-alive");
  }

  constexpr std::size_t kUsualHeadBytes = 256;
  out.reserve(out.size() + kUsualHeadBytes + current_.body.size());
  out.append("HTTP/1.1 ").append(fmt::format_int(current_.status).c_str());
  out.append(" ").append(reasonOf(current_.status)).append("\r\n");
  headers.appendTo(out);
  out.append(dateLine()).append(framing).append("\r\n");
}

std::shared_ptr<ResponseStream> HttpConnection::stream(int status,
                                                       std::optional<std::uint64_t> contentLength) {
  using enum ResponseWriter::Framing;
  current_.status = status;
  const bool hasBody = mayHaveBody(status) && current_.request.method != "HEAD";
  const auto framing = !hasBody          ? NoBody
                       : contentLength   ? Length
                       : current_.http10 ? UntilClose
                                         : Chunked;
  if (framing == UntilClose) current_.keepAlive = false;
  std::string fields;
  if (framing == Chunked) fields = "Transfer-Encoding: chunked\r\n";
  if (contentLength && mayHaveBody(status)) {
    fields = std::string_view(ContentLengthLine(*contentLength));
  }
  std::string head;
  appendHead(head, fields);
  current_.writer =
      std::make_shared<ResponseWriter>(transport_, std::move(head), framing, options_.maxQueuedBytes,
                                       options_.stallTimeout, contentLength.value_or(0));
  if (clientGone_.isSet()) current_.writer->breakOff(ResponseStream::Status::ClientGone);
  // A stream may stay open for an hour, and its head has been made. The fields are moved out:
  // assigned over, their text would keep its memory.
  input_.shrink_to_fit();
  std::exchange(current_.headers, {});
  watchClient();
  return current_.writer;
}

awaitable<Result<std::shared_ptr<WebSocket>>> HttpConnection::upgrade(WebSocketLimits limits) {
  int refusal = handshakeRefusal(current_.request);
  // Frames sent before the handshake's answer would be lost with this connection's buffer.
  if (refusal == 0 && (current_.http10 || input_.size() > 0)) refusal = 400;
  if (refusal != 0) {
    refuse(refusal, "not a WebSocket handshake");
    current_.headers.set("Sec-WebSocket-Version", "13");
    co_return fail("websocket: not a valid handshake");
  }

  current_.upgraded = true;
  input_.shrink_to_fit();
  if (limits.budget == nullptr) limits.budget = &bodyBudget_;
  auto accepted = co_await acceptWebSocket(transport_, current_.request, limits);
  if (!accepted) co_return errorOf(accepted);
  watchdog_.stop();
  webSocket_ = std::move(*accepted);
  if (draining_) webSocket_->drain();
  co_return webSocket_;
}

Event& HttpConnection::clientGone() {
  watchClient();
  return clientGone_;
}

// Only requests that care pay for the watch.
void HttpConnection::watchClient() {
  if (std::exchange(current_.watching, true)) return;
  transport_->socket().async_wait(
      asio::socket_base::wait_read, [self = shared_from_this()](ErrorCode error) {
        const bool open = self->transport_->socket().is_open();
        if (!self->current_.watching || (open && error == asio::error::operation_aborted)) return;
        const Transport::Input input = self->transport_->peek();
        if (input == Transport::Input::None) {
          self->current_.watching = false;
          self->watchClient();
        } else if (input == Transport::Input::Closed) {
          using enum ResponseStream::Status;
          self->clientGone_.set();
          if (self->current_.writer)
            self->current_.writer->breakOff(open ? ClientGone : WriteFailed);
        }
      });
}

void HttpConnection::endExchange() {
  if (current_.writer) current_.writer->release();
  if (current_.watching) {
    ErrorCode ignored;
    transport_->socket().cancel(ignored);
  }
  // Made anew, since assigning short strings over long ones would keep their memory, and moving
  // every part out costs more than that. The fields of a usual head keep their room for the next
  // request's.
  Headers requestFields = std::move(current_.request.headers);
  Headers responseFields = std::move(current_.headers);
  std::destroy_at(&current_);
  std::construct_at(&current_);
  requestFields.clear();
  responseFields.clear();
  current_.request.headers = std::move(requestFields);
  current_.headers = std::move(responseFields);
}

}  // namespace quillmesh::shared::net
