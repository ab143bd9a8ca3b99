#include "shared/net/event_stream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>

#include "shared/args.h"
#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::shared::net {
namespace {

// The keep-alives of the streams of one I/O thread that share an interval, on one timer. A stream
// is due an interval after its last keep-alive (or its start), so the streams fall due in the order
// of the list, and each is written to at the same times as with a timer of its own.
class KeepaliveRound : public std::enable_shared_from_this<KeepaliveRound> {
 public:
  struct Entry {
    std::shared_ptr<safeSSEStream> stream;
    SteadyTime due;
    bool stopped = false;  // then in stopped_, else in scheduled_
  };
  using Entries = std::list<Entry>;

  // A stream's place in its round, for as long as it is kept.
  struct Ticket {
    Ticket(std::shared_ptr<KeepaliveRound> of, Entries::iterator at)
        : round(std::move(of)), entry(at) {}
    ~Ticket() { round->remove(entry); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    const std::shared_ptr<KeepaliveRound> round;
    const Entries::iterator entry;
  };

  KeepaliveRound(const boost::asio::any_io_executor& strand, Duration interval)
      : timer_(strand), interval_(interval) {}

  // The round of the calling thread's streams, which must run on `strand`.
  static std::shared_ptr<KeepaliveRound> of(const boost::asio::any_io_executor& strand,
                                            Duration interval) {
    const auto* loop = strand.target<boost::asio::io_context::executor_type>();
    if (loop == nullptr || !loop->running_in_this_thread()) {
      return std::make_shared<KeepaliveRound>(strand, interval);
    }
    thread_local std::vector<std::weak_ptr<KeepaliveRound>> rounds;
    std::erase_if(rounds, [](const auto& round) { return round.expired(); });
    for (const auto& known : rounds) {
      const auto round = known.lock();
      if (round->interval_ == interval && round->timer_.get_executor() == strand) return round;
    }
    auto round = std::make_shared<KeepaliveRound>(strand, interval);
    rounds.push_back(round);
    return round;
  }

  Entries::iterator add(std::shared_ptr<safeSSEStream> stream) {
    scheduled_.push_back({std::move(stream), deadlineAfter(interval_)});
    if (scheduled_.size() == 1) arm();
    return std::prev(scheduled_.end());
  }

  void remove(Entries::iterator entry) {
    (entry->stopped ? stopped_ : scheduled_).erase(entry);
    if (scheduled_.empty()) timer_.cancel();
  }

 private:
  void arm() {
    timer_.expires_at(scheduled_.front().due);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->fire();
    });
  }

  void fire() {
    const Json notification = {
        {"jsonrpc", "2.0"},
        {"method", "quillmesh.bridge.keepalive"},
        {"params", {{"intervalMs", interval_ / std::chrono::milliseconds(1)}}}};
    const SteadyTime now = steadyNow();
    while (!scheduled_.empty() && scheduled_.front().due <= now) {
      const auto entry = scheduled_.begin();
      // A stream that refuses a write has ended, and gets no more.
      if (entry->stream->write(notification)) {
        entry->due = now + interval_;
        scheduled_.splice(scheduled_.end(), scheduled_, entry);
      } else {
        entry->stopped = true;
        stopped_.splice(stopped_.end(), scheduled_, entry);
      }
    }
    if (!scheduled_.empty()) arm();
  }

  boost::asio::steady_timer timer_;
  const Duration interval_;
  Entries scheduled_;  // by the time they are due
  Entries stopped_;    // refused a keep-alive, and get no more
};

}  // namespace

std::string sseEventType(const Json& payload) {
  if (member(payload, "method").is_string()) {
    if (std::string method = StringArg(payload, "method"); !method.empty()) return method;
  }
  if (!member(payload, "result").is_null()) return "result";
  return member(payload, "error").is_null() ? "unknown" : "error";
}

safeSSEStream::safeSSEStream(std::shared_ptr<ResponseStream> response,
                             const safeSSEStreamMeta& meta)
    : response_(std::move(response)) {
  const std::array<const std::string*, 5> fields = {&meta.Path, &meta.Method, &meta.RequestID,
                                                    &meta.SessionID, &meta.ThreadID};
  std::size_t bytes = 0;
  for (const std::string* field : fields) bytes += field->size();
  metaText_.reserve(bytes);
  for (std::size_t index = 0; index < fields.size(); ++index) {
    metaText_ += *fields[index];
    metaEnds_[index] = static_cast<std::uint32_t>(metaText_.size());
  }
}

std::string_view safeSSEStream::metaField(std::size_t index) const {
  const std::uint32_t begin = index == 0 ? 0 : metaEnds_[index - 1];
  return std::string_view(metaText_).substr(begin, metaEnds_[index] - begin);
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
  // Let go of after the lock: its entry may hold the last reference to this stream.
  const std::shared_ptr<void> keepalive = std::exchange(keepalive_, nullptr);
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

void safeSSEStream::startKeepalive(Duration interval) {
  if (interval <= Duration::zero()) return;
  std::shared_ptr<KeepaliveRound> round;
  {
    const std::lock_guard lock(mu_);
    // A stream closed already refuses every keep-alive.
    if (!response_) return;
    round = KeepaliveRound::of(response_->executor(), interval);
  }
  const auto entry = round->add(shared_from_this());
  keepalive_ = std::make_shared<KeepaliveRound::Ticket>(std::move(round), entry);
}

void safeSSEStream::warn(std::string_view event, std::string_view details) const {
  logf(
      "level=warn component=acp_sse event={} path={} rpcMethod={} requestId={} sessionId={} "
      "threadId={} {}",
      event, quote(metaField(0)), quote(metaField(1)), quote(metaField(2)), quote(metaField(3)),
      quote(metaField(4)), details);
}

}  // namespace quillmesh::shared::net
