#include "shared/net/event_stream.h"

#include <boost/asio/steady_timer.hpp>

#include "shared/args.h"
#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::shared::net {
namespace {

// A bare timer and not a coroutine: every open stream has one, and this is a tenth of the size.
struct Keepalive : std::enable_shared_from_this<Keepalive> {
  Keepalive(const boost::asio::any_io_executor& strand, std::shared_ptr<safeSSEStream> target,
            Duration period)
      : timer(strand), stream(std::move(target)), interval(period) {}

  void arm() {
    timer.expires_after(interval);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code) {
      if (const auto self = weak.lock()) self->tick();
    });
  }

  void tick() {
    const Json notification = {
        {"jsonrpc", "2.0"},
        {"method", "quillmesh.bridge.keepalive"},
        {"params", {{"intervalMs", interval / std::chrono::milliseconds(1)}}}};
    if (stream->write(notification)) arm();
  }

  boost::asio::steady_timer timer;
  std::shared_ptr<safeSSEStream> stream;
  Duration interval;
};

}  // namespace

std::string sseEventType(const Json& payload) {
  if (member(payload, "method").is_string()) {
    if (std::string method = StringArg(payload, "method"); !method.empty()) return method;
  }
  if (!member(payload, "result").is_null()) return "result";
  return member(payload, "error").is_null() ? "unknown" : "error";
}

bool safeSSEStream::writeEncoded(std::string_view eventType, std::string_view json) {
  const std::lock_guard lock(mu_);
  return writeRaw(eventType, json);
}

bool safeSSEStream::done(std::string_view eventType, std::string_view envelope) {
  const std::lock_guard lock(mu_);
  if (!envelope.empty()) writeRaw(eventType, envelope, true);
  const bool written = writeRaw("done", "[DONE]", true);
  response_.reset();
  return written;
}

void safeSSEStream::close() {
  const std::lock_guard lock(mu_);
  response_.reset();
}

bool safeSSEStream::writeRaw(std::string_view eventType, std::string_view data, bool ending) {
  if (!response_) return false;
  const std::string frame = fmt::format("data: {}\n\n", data);
  const ResponseStream::Status status =
      ending ? response_->writeFinal(frame) : response_->write(frame);
  if (status == ResponseStream::Status::Queued) return true;

  response_.reset();
  const bool gone = status == ResponseStream::Status::ClientGone;
  warn("stream_write", fmt::format("sseEvent={} reason={} error={}", quote(eventType),
                                   quote(gone ? "context_done" : "write_failed"),
                                   quote(gone ? "context canceled"
                                              : "the client did not take the response in time")));
  return false;
}

std::shared_ptr<void> safeSSEStream::startKeepalive(const boost::asio::any_io_executor& strand,
                                                    Duration interval) {
  if (interval <= Duration::zero()) return nullptr;
  auto keepalive = std::make_shared<Keepalive>(strand, shared_from_this(), interval);
  keepalive->arm();
  return keepalive;
}

void safeSSEStream::warn(std::string_view event, std::string_view details) const {
  logf(
      "level=warn component=acp_sse event={} path={} rpcMethod={} requestId={} sessionId={} "
      "threadId={} {}",
      event, quote(meta_.Path), quote(meta_.Method), quote(meta_.RequestID), quote(meta_.SessionID),
      quote(meta_.ThreadID), details);
}

}  // namespace quillmesh::shared::net
