/*
 * Sends a streamed response without blocking whoever writes it. Any thread appends framed bytes to
 * a queue under mu_; a single pump on the connection's strand, marked by pumping_, takes the whole
 * queue and writes it with mu_ free. A flush waits for an event that is set when the queue runs
 * dry or the response breaks.
 */
#include "shared/net/response_writer.h"

#include <boost/asio/post.hpp>

namespace quillmesh::shared::net {

// strand_ reads transport before transport_ moves from it, because members initialize in declared
// order.
ResponseWriter::ResponseWriter(std::shared_ptr<Transport> transport, std::string head,
                               Framing framing, std::size_t maxQueuedBytes, Duration stallTimeout,
                               std::uint64_t contentLength)
    : strand_(transport->strand()),
      framing_(framing),
      maxQueuedBytes_(maxQueuedBytes),
      stallTimeout_(stallTimeout),
      transport_(std::move(transport)),
      stall_(transport_),
      queued_(std::move(head)),
      unwritten_(contentLength) {}

// The bytes being sent do not count as unread, so that one large write is no backlog.
ResponseStream::Status ResponseWriter::append(std::string_view bytes, bool bounded) {
  std::unique_lock lock(mu_);
  if (status_ != Status::Queued) return status_;
  const bool overrun = framing_ == Framing::Length && bytes.size() > unwritten_;
  // Tests what was queued before this write: with a bound of 16 bytes, 20 pass on an empty queue,
  // and a bounded write that still finds them there is refused.
  if ((bounded && queued_.size() > maxQueuedBytes_) || overrun) {
    lock.unlock();
    breakOff(Status::WriteFailed);
    return Status::WriteFailed;
  }
  if (framing_ == Framing::Length) {
    unwritten_ -= bytes.size();
    queued_ += bytes;
  } else if (framing_ == Framing::UntilClose) {
    queued_ += bytes;
  } else if (framing_ == Framing::Chunked && !bytes.empty()) {
    // 26 bytes go out as "1a", a line end, the bytes and a line end. An empty chunk would read as
    // the end of the body.
    fmt::format_to(std::back_inserter(queued_), "{:x}\r\n", bytes.size());
    queued_.append(bytes).append("\r\n");
  }
  schedule();
  return Status::Queued;
}

// Only queues the terminator; a running pump or the next flush sends it.
bool ResponseWriter::end() {
  const std::lock_guard lock(mu_);
  if (status_ != Status::Queued) return !broken_;
  status_ = Status::Ended;
  if (framing_ == Framing::Chunked) queued_ += "0\r\n\r\n";
  return framing_ != Framing::Length || unwritten_ == 0;
}

awaitable<bool> ResponseWriter::flush() {
  std::unique_lock lock(mu_);
  if (broken_) co_return false;
  // An empty queue is not enough: the pump may still be sending what it took.
  if (queued_.empty() && !pumping_) co_return true;
  const auto flushed = flushed_ = std::make_shared<Event>();
  // Claims the pump, so that a write meanwhile schedules no second one.
  const bool idle = !std::exchange(pumping_, true);
  lock.unlock();

  if (idle) pump();
  co_await flushed->wait();
  lock.lock();
  co_return !broken_;
}

void ResponseWriter::breakOff(Status why) {
  const std::lock_guard lock(mu_);
  if (std::exchange(broken_, true)) return;
  if (status_ == Status::Queued) status_ = why;
  std::string().swap(queued_);
  if (flushed_) std::exchange(flushed_, nullptr)->set();
  asio::post(strand_, [self = shared_from_this()] {
    if (self->transport_) self->transport_->close();
  });
}

void ResponseWriter::release() {
  end();
  stall_.stop();
  // A write under way holds its own reference to the transport.
  transport_.reset();
}

void ResponseWriter::schedule() {
  if (std::exchange(pumping_, true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->pump(); });
}

awaitable<bool> writeInPieces(ResponseStream& stream, std::string_view body) {
  // Large enough to keep a fast client's socket busy, small beside the bodies sent this way.
  constexpr std::size_t kPieceBytes = 1 << 20;
  while (!body.empty()) {
    const std::string_view piece = body.substr(0, kPieceBytes);
    body.remove_prefix(piece.size());
    if (stream.write(piece) != ResponseStream::Status::Queued) co_return false;
    const bool flushed = co_await stream.flush();
    if (!flushed) co_return false;
  }
  co_return true;
}

// Writes until the queue is empty or the socket is full. Runs on the strand.
void ResponseWriter::pump() {
  for (;;) {
    {
      const std::lock_guard lock(mu_);
      // Tested and cleared under one lock: an append is either seen here or finds pumping_ false
      // and schedules a new pump.
      if (queued_.empty() || !transport_) {
        pumping_ = false;
        if (flushed_) std::exchange(flushed_, nullptr)->set();
        stall_.expireAt(SteadyTime::max());
        std::string().swap(sending_);
        return;
      }
      sending_ = std::exchange(queued_, std::string());
    }
    sent_ = transport_->tryWrite(sending_);
    if (sent_ < sending_.size()) return writeRest();
  }
}

// Every byte the client takes puts the stall deadline off again. Runs on the strand.
void ResponseWriter::writeRest() {
  stall_.expireAfter(stallTimeout_);
  // Stays valid through the write: only the pump changes sending_, and it does not run again until
  // the write completes.
  const std::string_view rest = std::string_view(sending_).substr(sent_);
  transport_->asyncWriteSome(
      {asio::buffer(rest)},
      [self = shared_from_this(), transport = transport_](ErrorCode error, std::size_t sent) {
        // The socket is only closed on this side when the response has run out of time.
        if (error) {
          return self->breakOff(transport->socket().is_open() ? Status::ClientGone
                                                              : Status::WriteFailed);
        }
        self->sent_ += sent;
        if (self->sent_ < self->sending_.size() && self->transport_) return self->writeRest();
        self->pump();
      });
}

}  // namespace quillmesh::shared::net
