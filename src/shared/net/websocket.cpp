// The only instantiation of Beast's WebSocket stream: server and client, plain and TLS.
#include "shared/net/websocket.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <list>

#include "shared/net/http_parser.h"
#include "shared/net/websocket_accept.h"

namespace quillmesh::shared::net {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::size_t kBufferBytes = 16384;
// The least room that Beast takes for masking a client's message.
constexpr std::size_t kMinMaskBytes = 8;

// What the connection learns of the bytes that pass. Called on the transport's strand.
class StreamWatcher {
 public:
  virtual void bytesRead(std::size_t bytes) = 0;
  virtual void writeStarted() = 0;
  virtual void writeDone() = 0;
  // Whether writeStarted() and writeDone() do anything.
  virtual bool watchesWrites() const = 0;
  // The closing handshake is over and the TCP connection is to end.
  virtual void tearingDown() = 0;

 protected:
  ~StreamWatcher() = default;
};

// Frames written while later messages wait behind them are kept, and leave with the next frame in
// one call to the kernel; the bytes are the same. Used on the transport's strand.
class FrameBatch {
 public:
  FrameBatch(const std::shared_ptr<Transport>& transport, StreamWatcher& watcher)
      : transport_(*transport), watcher_(watcher) {}

  // While set, frames of up to kBatchBytes in all are kept rather than written.
  void hold(bool on) { holding_ = on; }
  // Whether frames wait for a later write, or are being written by one that Beast does not await.
  bool keeping() const { return sending_ || !kept_.empty(); }

  // Beast's writes: one at a time, and only whole buffers are ever reported.
  void write(const Transport::WriteBuffers& buffers, IoHandler done) {
    const std::size_t bytes = asio::buffer_size(buffers);
    if (holding_ && !startsControlFrame(buffers) && kept_.size() + bytes <= kBatchBytes) {
      keep(buffers);
      return asio::post(transport_.strand(), [done = std::move(done), bytes]() mutable {
        done(ErrorCode(), bytes);
      });
    }
    if (!sending_ && kept_.empty()) return writeNow(buffers, std::move(done));
    if (bytes <= kBatchBytes) {
      keep(buffers);
      waiting_.push_back({std::move(done), bytes});
    } else {
      waiting_.push_back({std::move(done), bytes, buffers});
    }
    if (!sending_) send();
  }

  // Writes what is kept, then calls `done`.
  void flush(IoHandler done) {
    if (!sending_ && kept_.empty()) {
      return asio::post(transport_.strand(),
                        [done = std::move(done)]() mutable { done(ErrorCode(), 0); });
    }
    waiting_.push_back({std::move(done), 0});
    if (!sending_) send();
  }

 private:
  static constexpr std::size_t kBatchBytes = 64 << 10;

  struct Waiting {
    IoHandler done;
    std::size_t bytes = 0;
    // A large frame, written on its own once the kept ones have left.
    std::optional<Transport::WriteBuffers> after;
  };

  // Pings, pongs and closes leave at once: Beast writes some of them of its own accord, between the
  // messages. A piece of a long message that looks like one only leaves sooner.
  static bool startsControlFrame(const Transport::WriteBuffers& buffers) {
    constexpr unsigned char kControlOpcode = 0x08;
    const asio::const_buffer& first = buffers[0];
    return first.size() > 0 &&
           (*static_cast<const unsigned char*>(first.data()) & kControlOpcode) != 0;
  }

  void keep(const Transport::WriteBuffers& buffers) {
    for (const asio::const_buffer buffer : buffers) {
      kept_.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
  }

  void writeNow(const Transport::WriteBuffers& buffers, IoHandler done) {
    // Passed on as it is, the handler needs no wrapper, which would take a block of the heap.
    if (!watcher_.watchesWrites()) return transport_.asyncWriteSome(buffers, std::move(done));
    watcher_.writeStarted();
    transport_.asyncWriteSome(buffers, [this, done = std::move(done)](
                                           ErrorCode error, std::size_t bytes) mutable {
      watcher_.writeDone();
      done(error, bytes);
    });
  }

  // Those waiting hold the connection, and so this, until they are called.
  void send() {
    sending_ = true;
    leaving_.swap(kept_);
    watcher_.writeStarted();
    transport_.asyncWriteAll(leaving_, [this](ErrorCode error, std::size_t) {
      watcher_.writeDone();
      if (!error && !kept_.empty()) return send();
      sending_ = false;
      // An idle connection holds no batch.
      leaving_ = std::string();
      kept_ = std::string();
      for (Waiting& waiting : std::exchange(waiting_, {})) {
        if (!error && waiting.after) {
          writeNow(*waiting.after, std::move(waiting.done));
        } else {
          waiting.done(error, error ? 0 : waiting.bytes);
        }
      }
    });
  }

  Transport& transport_;
  StreamWatcher& watcher_;
  bool holding_ = false;
  bool sending_ = false;      // leaving_ is being written
  std::string kept_;          // whole frames, in order, not yet handed to the kernel
  std::string leaving_;
  std::vector<Waiting> waiting_;  // for kept_ to leave
};

// The executor of the event loop that runs a transport's strand, as each I/O thread's is. Beast's
// operations and work guards copy it as a pointer, where a type-erased one copies through a table.
using Loop = asio::io_context::executor_type;

// Null for a strand of any other kind, over which no connection is made.
const Loop* loopOf(const Transport& transport) { return transport.strand().target<Loop>(); }

// A Transport as the stream that Beast expects. Every handler runs on the transport's strand.
struct BeastStream {
  using executor_type = Loop;
  executor_type get_executor() const { return loop; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::mutable_buffer first;
    for (const asio::mutable_buffer buffer : beast::buffers_range_ref(buffers)) {
      if (first.size() == 0) first = buffer;
    }
    // Beast's handler goes in the transport's own, which spares it a block of its own.
    transport->asyncReadSome(first, [watcher = watcher, done = std::forward<Handler>(handler)](
                                        ErrorCode error, std::size_t bytes) mutable {
      if (watcher != nullptr && bytes > 0) watcher->bytesRead(bytes);
      std::move(done)(error, bytes);
    });
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    Transport::WriteBuffers some;
    std::size_t count = 0;
    for (const asio::const_buffer buffer : beast::buffers_range_ref(buffers)) {
      if (buffer.size() > 0 && count < some.size()) some[count++] = buffer;
    }
    batch->write(some, IoHandler(std::forward<Handler>(handler)));
  }

  std::shared_ptr<Transport> transport;
  Loop loop;                         // the transport's strand
  StreamWatcher* watcher = nullptr;  // lives as long as the stream
  FrameBatch* batch = nullptr;       // likewise
};

[[maybe_unused]] void beast_close_socket(BeastStream& stream) { stream.transport->close(); }

// Reads and drops what comes until the peer ends the connection or the transport is closed, then
// closes it and calls `done`, which the drain holds in its own block.
template <typename Done>
void closeAtPeerEnd(std::shared_ptr<Transport> transport, Done done) {
  struct Drain {
    std::shared_ptr<Transport> transport;
    Done done;
    std::array<char, 256> bytes;
  };
  struct Step {
    static void read(std::unique_ptr<Drain> drain) {
      Transport& transport = *drain->transport;
      const asio::mutable_buffer into = asio::buffer(drain->bytes);
      transport.asyncReadSome(into,
                              [drain = std::move(drain)](ErrorCode error, std::size_t) mutable {
                                if (!error) return read(std::move(drain));
                                drain->transport->close();
                                std::move(drain->done)();
                              });
    }
  };
  Step::read(std::make_unique<Drain>(std::move(transport), std::move(done)));
}

// After the closing handshake the server ends the TCP connection and a client waits for it, so that
// TIME_WAIT falls on the server rather than on the client's ephemeral ports, which a client that
// opens a connection per call would otherwise run through. The closing's deadline bounds the wait;
// the close itself has succeeded either way.
template <typename Handler>
void async_teardown(beast::role_type role, BeastStream& stream, Handler&& handler) {
  auto done = beast::bind_front_handler(std::forward<Handler>(handler), ErrorCode());
  if (stream.watcher != nullptr) stream.watcher->tearingDown();
  if (role == beast::role_type::client) {
    return closeAtPeerEnd(stream.transport, std::move(done));
  }
  stream.transport->close();
  asio::post(stream.get_executor(), std::move(done));
}

auto withoutCount(IoHandler done) {
  return [done = std::move(done)](ErrorCode error) mutable { done(error, 0); };
}

// The connection itself. Operations in progress keep it alive, which is why users hold a Handle.
class Connection final : public std::enable_shared_from_this<Connection>, private StreamWatcher {
 public:
  // `transport`'s strand must be an event loop's (loopOf).
  Connection(std::shared_ptr<Transport> transport, const WebSocketLimits& limits)
      : transport_(std::move(transport)),
        stream_(BeastStream{transport_, *loopOf(*transport_)}),
        batch_(transport_, *this),
        watchdog_(transport_),
        stall_(transport_),
        limits_(limits) {
    stream_.next_layer().watcher = this;
    stream_.next_layer().batch = &batch_;
    stream_.read_message_max(limits.maxMessageBytes);
    stream_.write_buffer_bytes(kMinMaskBytes);
    stream_.auto_fragment(false);
    stream_.text(true);
    // A control frame between messages ends what looked like the start of one.
    stream_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && input_.size() == 0) messageBegun_ = false;
      if (!messageBegun_ && !closeStarted_) watchdog_.expireAt(readDeadline_);
    });
  }

  awaitable<Result<>> accept(const HttpRequest& request) {
    websocket::request_type upgrade(beast::http::verb::get, "/", 11);
    for (const char* name :
         {"Host", "Connection", "Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}) {
      for (const std::string& value : request.headers.values(name)) upgrade.insert(name, value);
    }
    stream_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set("Server", "quillmesh-bridge"); }));
    const auto start = [&](IoHandler done) {
      stream_.async_accept(upgrade, withoutCount(std::move(done)));
    };
    const IoResult result = co_await transport_->perform(start);
    if (result.error) co_return fail("websocket: {}", result.error.message());
    co_return Result<>();
  }

  // Fails once `deadline` has passed.
  awaitable<Result<>> handshake(const Endpoint& endpoint, const Headers& headers,
                                SteadyTime deadline) {
    // The read's watchdog bounds the opening too, which spares the opening a timer of its own. Its
    // timer first goes off by the close's bound and looks at the deadline then: the close of a call
    // that ends before, as most do, brings the deadline no nearer than the timer already is, and so
    // costs no timer operation. The first call arms the timer; the second, later or the same, only
    // sets the deadline that the timer looks at when it goes off.
    watchdog_.expireAt(std::min(deadline, deadlineAfter(limits_.closeTimeout)));
    watchdog_.expireAt(deadline);
    stream_.set_option(
        websocket::stream_base::decorator([headers](websocket::request_type& request) {
          request.insert(beast::http::field::user_agent, "quillmesh-bridge");
          for (const auto& [name, value] : headers) request.insert(name, value);
        }));
    websocket::response_type response;
    const auto start = [&](IoHandler done) {
      stream_.async_handshake(response, endpoint.authority, endpoint.target,
                              withoutCount(std::move(done)));
    };
    const IoResult result = co_await transport_->perform(start);
    watchdog_.expireAt(SteadyTime::max());
    if (result.error == websocket::error::upgrade_declined) {
      co_return fail("websocket: bad handshake (status {})", response.result_int());
    }
    if (result.error) co_return fail("websocket: bad handshake: {}", result.error.message());
    co_return Result<>();
  }

  awaitable<Result<std::string>> read(Duration limit) {
    const auto initiate = [this, limit](auto resume) {
      if (auto slot = asio::get_associated_cancellation_slot(resume); slot.is_connected()) {
        slot.assign([this](asio::cancellation_type) {
          readCancelled_ = true;
          abort();
        });
      }
      // A read that follows a message just sent, as an answer follows its request, begins after
      // the handlers queued so far: begun at once, it would find nothing yet and cost a system
      // call for it.
      onStrand([this, limit,
                resume = std::move(resume)]() mutable { startRead(limit, std::move(resume)); },
               writing() ? Start::Later : Start::Now);
    };
    return asio::async_initiate<const asio::use_awaitable_t<>,
                                void(ErrorCode, Result<std::string>)>(initiate,
                                                                      asio::use_awaitable);
  }

  Result<std::uint64_t> send(std::string message) {
    return enqueue({.message = std::move(message)});
  }

  bool withdraw(std::uint64_t number) {
    const std::lock_guard lock(mu_);
    if (queue_.size() < 2) return false;
    // The first one is being written.
    const auto found =
        std::find_if(std::next(queue_.begin()), queue_.end(),
                     [&](const Outgoing& queued) { return queued.number == number; });
    if (found == queue_.end()) return false;
    // Whoever waits for it waits for what came before it.
    auto& before = std::prev(found)->flushes;
    before.insert(before.end(), found->flushes.begin(), found->flushes.end());
    queuedBytes_ -= found->message.size();
    queue_.erase(found);
    return true;
  }

  std::size_t queuedBytes() const {
    const std::lock_guard lock(mu_);
    return queuedBytes_;
  }

  void close(int code, std::string_view reason) {
    constexpr std::size_t kMaxReasonBytes = 123;
    const beast::string_view text = reason.substr(0, kMaxReasonBytes);
    // Begun after whatever its caller does next, such as answering the turn that used the
    // connection: a close is never urgent.
    enqueue({.close = websocket::close_reason(static_cast<websocket::close_code>(code), text)},
            Start::Later);
  }

  awaitable<Result<>> flush() {
    const auto written = std::make_shared<OneShot<Result<>>>();
    {
      const std::lock_guard lock(mu_);
      if (failure_) co_return std::unexpected(*failure_);
      if (queue_.empty()) co_return Result<>();
      queue_.back().flushes.push_back(written);
    }
    co_return co_await written->wait();
  }

  void abort() { end("use of closed network connection"); }

  // A close already queued goes on without the connection's user, within its bound; anything
  // else ends at once.
  void release() {
    bool closing = false;
    bool waitsBehind = false;
    {
      const std::lock_guard lock(mu_);
      closing = closeQueued_ && !failure_;
      // The close is last; once first, its own write bounds the closing.
      waitsBehind = queue_.size() > 1;
    }
    if (!closing) {
      abort();
      return;
    }
    if (waitsBehind) onStrand([this] { boundClosing(); }, Start::Later);
  }

  void drain() {
    draining_ = true;
    if (reading_) close(websocket::close_code::going_away, "");
  }

 private:
  struct Outgoing {
    std::string message;
    std::optional<websocket::close_reason> close;
    bool ping = false;
    // Only writes the frames that were kept for the one that followed it, which was withdrawn.
    bool keptOnly = false;
    std::uint64_t number = 0;
    std::vector<std::shared_ptr<OneShot<Result<>>>> flushes;  // waiting for this one to leave
  };

  enum class Start { Now, Later };

  template <typename Step>
  void onStrand(Step step, Start start = Start::Now) {
    auto run = [self = shared_from_this(), step = std::move(step)]() mutable { step(); };
    const Loop& strand = stream_.next_layer().loop;
    if (start == Start::Later) return asio::post(strand, std::move(run));
    asio::dispatch(strand, std::move(run));
  }

  // Ends the connection and returns the first reason ever given.
  Error end(std::string reason) {
    std::unique_lock lock(mu_);
    if (failure_) return *failure_;
    const Error failure = failure_.emplace(std::move(reason));
    for (Outgoing& outgoing : queue_) {
      for (const auto& flush : outgoing.flushes) flush->set(std::unexpected(failure));
    }
    // The first one is being written.
    if (!queue_.empty()) queue_.resize(1);
    lock.unlock();
    // Run at once by a caller on the strand, such as the server's connection as it ends, so that
    // nothing is held of its budget after it.
    onStrand([this] {
      watchdog_.stop();
      stall_.stop();
      if (pingTimer_) pingTimer_->cancel();
      transport_->close();
      held_ = {};
    });
    return failure;
  }

  std::string explain(const ErrorCode& error) const {
    if (error == websocket::error::closed) {
      const websocket::close_reason& close = stream_.reason();
      return fmt::format("websocket: close {}{}{}", close.code, close.reason.empty() ? "" : ": ",
                         close.reason.c_str());
    }
    if (error == websocket::error::message_too_big) return "websocket: read limit exceeded";
    if (overBudget_) return "websocket: the server holds too many messages at once";
    if (stall_.expired()) return "websocket: the peer stopped reading";
    if (pingUnanswered_) return "websocket: ping unanswered";
    return watchdog_.expired() ? kDeadlineExceeded : "websocket: " + watchdog_.explain(error);
  }

  // `resume`: the handler of the coroutine that awaits the read.
  template <typename Resume>
  void startRead(Duration limit, Resume resume) {
    reading_ = true;
    if (draining_) drain();
    readDeadline_ = deadlineAfter(limit);
    if (!closeStarted_) watchdog_.expireAt(readDeadline_);
    lastInput_ = steadyNow();
    pinged_ = false;
    schedulePing(lastInput_);
    // Holds the coroutine's handler itself, which fits in the handler's own room.
    IoHandler finish = [self = shared_from_this(), resume = std::move(resume)](
                           ErrorCode error, std::size_t) mutable {
      Result<std::string> message = self->finishRead(error);
      const asio::any_io_executor reader = asio::get_associated_executor(resume);
      const bool onReader = reader == self->transport_->strand();
      auto give = [self, resume = std::move(resume), message = std::move(message)]() mutable {
        resume(self->readCancelled_ ? asio::error::operation_aborted : ErrorCode(),
               std::move(message));
      };
      if (onReader) return give();
      asio::post(reader, std::move(give));
    };
    stream_.async_read(input_, std::move(finish));
  }

  Result<std::string> finishRead(const ErrorCode& error) {
    reading_ = false;
    messageBegun_ = false;
    if (error) return std::unexpected(end(explain(error)));
    if (!closeStarted_) watchdog_.expireAt(SteadyTime::max());
    std::string message(static_cast<const char*>(input_.cdata().data()), input_.size());
    input_.clear();
    if (input_.capacity() > kBufferBytes) input_.shrink_to_fit();
    held_.shrinkTo(input_.capacity());
    return message;
  }

  // StreamWatcher, on the strand.
  void bytesRead(std::size_t) override {
    lastInput_ = steadyNow();
    pinged_ = false;
    // The message read so far is in input_, whose room Beast makes a little at a time.
    if (limits_.budget != nullptr && transport_->socket().is_open() &&
        input_.capacity() > held_.bytes() &&
        !held_.grow(*limits_.budget, input_.capacity() - held_.bytes())) {
      overBudget_ = true;
      transport_->close();
    }
    if (!reading_ || messageBegun_ || limits_.messageTimeout == Duration::max()) return;
    messageBegun_ = true;
    if (!closeStarted_) {
      watchdog_.expireAt(std::min(readDeadline_, deadlineAfter(limits_.messageTimeout)));
    }
  }
  void writeStarted() override {
    if (watchesWrites()) stall_.expireAfter(limits_.writeStallTimeout);
  }
  void writeDone() override { stall_.expireAt(SteadyTime::max()); }
  bool watchesWrites() const override { return limits_.writeStallTimeout != Duration::max(); }
  void tearingDown() override { boundClosing(); }

  // From the first sign of the end, whoever gave it, the rest of the closing has
  // limits_.closeTimeout.
  void boundClosing() {
    closeStarted_ = true;
    if (closeDeadline_ == SteadyTime::max()) closeDeadline_ = deadlineAfter(limits_.closeTimeout);
    watchdog_.expireAt(closeDeadline_);
  }

  // Pings a peer that has been silent while a read waits, and ends one that stays silent. The timer
  // is moved only when it fires, so that input costs no timer operation.
  void schedulePing(SteadyTime from) {
    if (limits_.pingAfter == Duration::max() || pingArmed_) return;
    pingArmed_ = true;
    // Made with the first ping's wait: most connections never ping.
    if (!pingTimer_) pingTimer_.emplace(transport_->strand());
    pingTimer_->expires_at(from + limits_.pingAfter);
    pingTimer_->async_wait([self = shared_from_this()](ErrorCode error) {
      self->pingArmed_ = false;
      if (!error) self->checkSilence();
    });
  }

  void checkSilence() {
    if (!reading_ || closeStarted_) return;
    const SteadyTime due = lastInput_ + limits_.pingAfter;
    if (steadyNow() < due) return schedulePing(lastInput_);
    if (pinged_) {
      pingUnanswered_ = true;
      transport_->close();
      return;
    }
    pinged_ = true;
    lastInput_ = steadyNow();
    enqueue({.ping = true});
    schedulePing(lastInput_);
  }

  Result<std::uint64_t> enqueue(Outgoing outgoing, Start start = Start::Now) {
    std::unique_lock lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    if (closeQueued_) return fail("websocket: close sent");
    const bool idle = queue_.empty();
    if (limits_.refuseWhenFull && !idle &&
        queuedBytes_ + outgoing.message.size() > limits_.maxQueuedBytes) {
      return fail("websocket: send queue full");
    }
    if (queuedBytes_ > limits_.maxQueuedBytes) {
      lock.unlock();
      return std::unexpected(end("websocket: peer is not reading"));
    }
    closeQueued_ = outgoing.close.has_value();
    const std::uint64_t number = outgoing.number = ++sent_;
    // The message being written does not count, so that one large message is no backlog.
    if (!idle) queuedBytes_ += outgoing.message.size();
    const Outgoing& queued = queue_.emplace_back(std::move(outgoing));
    lock.unlock();
    if (idle) onStrand([this, &queued] { write(queued, moreQueued()); }, start);
    return number;
  }

  bool moreQueued() const {
    const std::lock_guard lock(mu_);
    return queue_.size() > 1;
  }

  // Whether a frame is being written or waits to be.
  bool writing() const {
    const std::lock_guard lock(mu_);
    return !queue_.empty();
  }

  // `more`: whether other messages wait behind it, so that its frame may leave with theirs.
  void write(const Outgoing& outgoing, bool more) {
    IoHandler done = [self = shared_from_this()](ErrorCode error, std::size_t) {
      self->finishWrite(error);
    };
    if (outgoing.keptOnly) return batch_.flush(std::move(done));
    batch_.hold(more);
    if (outgoing.ping)
      return stream_.async_ping(websocket::ping_data(), withoutCount(std::move(done)));
    if (!outgoing.close) {
      // A client masks a message in room that it holds for as long as the connection, so the room
      // grows with the largest message so far, up to kBufferBytes, rather than starting there.
      const std::size_t room = std::clamp(outgoing.message.size(), kMinMaskBytes, kBufferBytes);
      if (room > stream_.write_buffer_bytes()) stream_.write_buffer_bytes(room);
      return stream_.async_write(asio::buffer(outgoing.message), std::move(done));
    }
    boundClosing();
    stream_.async_close(*outgoing.close, withoutCount(std::move(done)));
  }

  void finishWrite(const ErrorCode& error) {
    batch_.hold(false);
    if (error) {
      end(explain(error));
      return;
    }
    std::unique_lock lock(mu_);
    Outgoing& written = queue_.front();
    if (!batch_.keeping()) {
      for (const auto& flush : written.flushes) flush->set({});
    } else if (queue_.size() == 1) {
      // What it was kept for was withdrawn: it leaves alone, and so it stays first in the queue.
      written = Outgoing{.keptOnly = true, .flushes = std::move(written.flushes)};
      lock.unlock();
      return write(written, false);
    } else {
      // Whoever waits for it waits for the next one to leave, which takes it along.
      auto& next = std::next(queue_.begin())->flushes;
      next.insert(next.begin(), written.flushes.begin(), written.flushes.end());
    }
    queue_.pop_front();
    if (queue_.empty()) return;
    const Outgoing& next = queue_.front();
    queuedBytes_ -= next.message.size();
    const bool more = queue_.size() > 1;
    lock.unlock();
    write(next, more);
  }

  // Used on the transport's strand.
  const std::shared_ptr<Transport> transport_;
  websocket::stream<BeastStream, false> stream_;
  FrameBatch batch_;
  beast::flat_buffer input_;
  Watchdog watchdog_;  // of the opening, the read and the closing handshake
  Watchdog stall_;     // of the write in progress
  std::optional<asio::steady_timer> pingTimer_;
  SteadyTime readDeadline_ = SteadyTime::max();
  SteadyTime closeDeadline_ = SteadyTime::max();
  SteadyTime lastInput_;
  bool reading_ = false;
  bool draining_ = false;
  bool closeStarted_ = false;
  bool messageBegun_ = false;
  bool pingArmed_ = false;
  bool pinged_ = false;
  bool pingUnanswered_ = false;
  bool overBudget_ = false;
  BodyLease held_;  // of limits_.budget, for input_

  std::atomic<bool> readCancelled_ = false;
  const WebSocketLimits limits_;

  mutable std::mutex mu_;      // guards all below
  std::list<Outgoing> queue_;  // the first one is being written
  std::size_t queuedBytes_ = 0;
  std::uint64_t sent_ = 0;
  bool closeQueued_ = false;
  std::optional<Error> failure_;
};

class Handle final : public AcceptedWebSocket {
 public:
  // Fails for a transport whose strand is not an event loop's.
  static Result<std::shared_ptr<Handle>> over(std::shared_ptr<Transport> transport,
                                              const WebSocketLimits& limits) {
    if (loopOf(*transport) == nullptr) return fail("websocket: not on an I/O thread");
    return std::make_shared<Handle>(std::move(transport), limits);
  }

  Handle(std::shared_ptr<Transport> transport, const WebSocketLimits& limits)
      : connection_(std::make_shared<Connection>(std::move(transport), limits)) {}
  ~Handle() override { connection_->release(); }

  Connection& connection() { return *connection_; }

  awaitable<Result<std::string>> readMessage(Duration limit) override {
    return connection_->read(limit);
  }
  Result<> send(std::string message) override {
    const auto sent = connection_->send(std::move(message));
    return sent ? Result<>() : std::unexpected(sent.error());
  }
  Result<std::uint64_t> sendWithdrawable(std::string message) override {
    return connection_->send(std::move(message));
  }
  bool withdraw(std::uint64_t number) override { return connection_->withdraw(number); }
  std::size_t queuedBytes() const override { return connection_->queuedBytes(); }
  awaitable<Result<>> flush() override { return connection_->flush(); }
  void close(int code, std::string reason) override { connection_->close(code, reason); }
  void abort() override { connection_->abort(); }
  void drain() override { connection_->drain(); }

 private:
  const std::shared_ptr<Connection> connection_;
};

}  // namespace

awaitable<Result<std::shared_ptr<AcceptedWebSocket>>> acceptWebSocket(
    std::shared_ptr<Transport> transport, const HttpRequest& request, WebSocketLimits limits) {
  auto socket = Handle::over(std::move(transport), limits);
  if (!socket) co_return errorOf(socket);
  const Result<> accepted = co_await (*socket)->connection().accept(request);
  if (!accepted) co_return errorOf(accepted);
  co_return std::move(*socket);
}

awaitable<Result<std::shared_ptr<WebSocket>>> dialWebSocket(const Dialer& dialer, std::string url,
                                                            WebSocketDialOptions options) {
  const Result<Endpoint> endpoint = parseEndpoint(url);
  if (!endpoint) co_return errorOf(endpoint);
  co_return co_await dialWebSocket(dialer, *endpoint, std::move(options));
}

awaitable<Result<std::shared_ptr<WebSocket>>> dialWebSocket(const Dialer& dialer,
                                                            const Endpoint& endpoint,
                                                            WebSocketDialOptions options) {
  if (!endpoint.webSocket()) co_return fail("malformed ws or wss URL");
  if (!options.headers.wellFormed()) co_return fail("invalid header field value");
  if (!endpoint.basicAuth.empty() && !options.headers.has("Authorization")) {
    options.headers.set("Authorization", endpoint.basicAuth);
  }
  // Each step of the opening ends at `deadline`, which spares the whole a timer and a race.
  const SteadyTime deadline = deadlineAfter(options.handshakeTimeout);
  const auto failed = [deadline](const Error& error) -> Result<std::shared_ptr<WebSocket>> {
    if (steadyNow() >= deadline) return fail(kDeadlineExceeded);
    return std::unexpected(error);
  };
  auto transport = co_await dialer.dial(endpoint, deadline);
  if (!transport) co_return failed(transport.error());
  auto socket = Handle::over(std::move(*transport), options.limits);
  if (!socket) co_return failed(socket.error());
  const Result<> shaken =
      co_await (*socket)->connection().handshake(endpoint, options.headers, deadline);
  if (!shaken) co_return failed(shaken.error());
  co_return std::move(*socket);
}

}  // namespace quillmesh::shared::net
