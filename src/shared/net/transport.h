// The byte stream under HTTP and WebSocket. Plain and TLS connections hide behind this one type so
// that the protocols above are instantiated once. Private to shared/net.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "shared/async.h"
#include "shared/error.h"

namespace quillmesh::shared::net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

struct IoResult {
  ErrorCode error;
  std::size_t bytes = 0;
};

// Called on the transport's strand, never from within the call that starts the operation.
using IoHandler = std::move_only_function<void(ErrorCode, std::size_t)>;

// How looks for what a peer sends in turn (an agent's answer, a client's next request) fare on one
// I/O thread, for one kind of peer. A read begun at once after bytes went out finds nothing, and is
// made again when the peer's come. Looked for once the event loop has run what was ready
// (Transport::later), the bytes of a busy thread's peer have mostly come, which spares that call;
// on a thread with little to do they have not, and the look costs a call and a turn of the loop. So
// looks go on while most of them find bytes, and after a run of misses only one in kProbeEvery is
// made, to notice when the thread gets busy. One for each thread (thread_local).
class LookAhead {
 public:
  // Whether to look once the loop has run what was ready, rather than wait at once.
  bool worthLooking() { return credit_ > 0 || ++sinceProbe_ % kProbeEvery == 0; }
  void record(bool found) {
    credit_ = found ? std::min(credit_ + 1, kMaxCredit) : std::max(credit_ - 2, 0);
  }

 private:
  static constexpr int kMaxCredit = 8;
  static constexpr unsigned kProbeEvery = 64;
  int credit_ = 0;
  unsigned sinceProbe_ = 0;
};

// A plain TCP connection, and the base of the TLS one. Used only on its strand, with at most one
// read and one write at a time; whoever starts an operation keeps the transport alive for it.
class Transport {
 public:
  // Enough for the pieces of an HTTP head as Beast writes it, which then leaves in one call.
  using WriteBuffers = std::array<asio::const_buffer, 16>;

  // The transport's strand is the socket's executor.
  explicit Transport(asio::ip::tcp::socket socket);
  // With a socket that adopt() opens.
  explicit Transport(const asio::any_io_executor& strand);
  virtual ~Transport() = default;

  // Whether a socket still needs TCP_NODELAY and keep-alive probes switched on. Linux gives an
  // accepted socket those of its listener.
  enum class Options { Set, Inherited };

  // Takes over a TCP socket descriptor, switching on TCP_NODELAY and keep-alive probes unless it
  // has them already. `fd` must be non-blocking and the only descriptor of its socket, as socket()
  // and accept4() give it with SOCK_NONBLOCK: its close is what takes it out of the event loop.
  static Result<std::shared_ptr<Transport>> adopt(const asio::any_io_executor& strand, int fd,
                                                  const asio::ip::tcp& protocol,
                                                  Options options = Options::Set);
  // Switches them on, for a listener to hand down.
  static void setOptions(int fd);

  virtual void asyncReadSome(asio::mutable_buffer buffer, IoHandler done);
  // Calls `done` once a read would find bytes or the end. A transport that keeps input of its own
  // calls it at once.
  virtual void asyncWaitReadable(IoHandler done);
  virtual void asyncWriteSome(const WriteBuffers& buffers, IoHandler done);
  // `bytes` must stay valid until `done` runs.
  void asyncWriteAll(std::string_view bytes, IoHandler done);

  // Reads what the kernel holds, without waiting; asio::error::would_block when nothing has come,
  // and always for a transport whose bytes need decoding. The end and errors are given as a read
  // would give them, since the kernel tells a connection's failure only once. A read begun after
  // one that found nothing waits for the bytes without trying first.
  virtual IoResult tryRead(asio::mutable_buffer buffer);

  // Writes as much as the kernel takes at once, which spares most responses a trip through the
  // event loop. Errors are left for the asynchronous write of the rest to find.
  virtual std::size_t tryWrite(std::string_view bytes);

  // Awaits an operation that `start` begins. Cancelling the wait closes the transport.
  awaitable<IoResult> perform(std::move_only_function<void(IoHandler)> start);
  awaitable<IoResult> readSome(asio::mutable_buffer buffer);
  // The same for what the peer sends in turn for what was just sent, looked for first as `looks`
  // advises.
  awaitable<IoResult> readFollowing(asio::mutable_buffer buffer, LookAhead& looks);
  // The wait of asyncWaitReadable. The socket's readiness is reported only when it changes, so wait
  // only when no byte can have come since the last read or connect. The operation is kept in the
  // frame of the coroutine that awaits it, with no frame of its own, as a wait of minutes should.
  auto waitReadable() {
    return asio::async_initiate<const asio::deferred_t, void(ErrorCode, IoResult)>(
        [this](auto resume) {
          begin(std::move(resume), [this](IoHandler done) { asyncWaitReadable(std::move(done)); });
        },
        asio::deferred);
  }
  awaitable<ErrorCode> writeAll(std::string_view bytes);
  // Completes once the event loop has run what was ready before, on the awaiting coroutine's
  // executor.
  static auto later() { return asio::post(asio::deferred); }

  // Starts connecting to `address` and returns its outcome when that is known at once, as it is for
  // most connections to this machine; asio::error::in_progress while the handshake goes on, which
  // asyncConnected() then awaits.
  ErrorCode connectNow(const asio::ip::tcp::endpoint& address);
  // Calls `done` once the connection that connectNow() began is made or has failed.
  void asyncConnected(IoHandler done);

  enum class Input { None, Data, Closed };
  // What a read of the socket would find, without consuming it.
  Input peek();

  // Ends every operation in progress with an error.
  void close();
  // The same, leaving the connection open for further operations.
  void cancel();

  const asio::any_io_executor& strand() const { return strand_; }
  // Hands a transport without operations in progress, and with no watchdog holding a place among
  // its strand's deadlines, to another strand.
  void moveTo(asio::any_io_executor strand);

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Starts an operation with `start` for `resume`, the handler of the coroutine that awaits it.
  template <typename Resume, typename Start>
  void begin(Resume resume, Start&& start) {
    if (auto slot = asio::get_associated_cancellation_slot(resume); slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) {
        cancelled_ = true;
        close();
      });
    }
    start([this, resume = std::move(resume)](ErrorCode error, std::size_t bytes) mutable {
      resume(cancelled_ ? asio::error::operation_aborted : ErrorCode(), IoResult{error, bytes});
    });
  }

  // Gives the socket's operation `start` its handler `done`, bound to the strand once that is no
  // longer the socket's own executor.
  template <typename Start, typename Handler>
  void startOnStrand(Start&& start, Handler&& done);

  asio::any_io_executor strand_;
  asio::ip::tcp::socket socket_;
  // While the strand is the socket's executor, the socket's completions run on it already: an
  // unbound handler spares each operation the copies of the executor that a bound one takes.
  bool strandIsSocket_ = true;
  bool cancelled_ = false;
};

// An operation's failure in words; "unexpected EOF" for a connection that ended too soon.
std::string errorText(const ErrorCode& error);

// Closes a transport at a deadline. The watchdogs of the transports of one event loop share one
// timer, kept by the loop's thread, so that a deadline costs no timer operation of its own unless it
// comes before all the others. Used only on the transport's strand.
//
// A watchdog holds a place among its strand's deadlines from a first deadline until a deadline
// passes or it stops; a deadline cleared or moved further out in between keeps the place, which
// spares setting the next one. A transport moved to another strand (Transport::moveTo) has its
// watchdog's next place there.
class Watchdog {
 public:
  // Holds no place until a first deadline is set.
  explicit Watchdog(const std::shared_ptr<Transport>& transport) : transport_(transport) {}
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  enum class Expiry : std::uint8_t {
    Close,   // closes the transport
    Cancel,  // ends its operations in progress, so that it can still answer
  };
  // What the deadline does, from now on; Close unless told otherwise.
  void onExpiry(Expiry action) { action_ = action; }

  // SteadyTime::max() means no deadline.
  void expireAt(SteadyTime deadline);
  void expireAfter(Duration wait) { expireAt(deadlineAfter(wait)); }
  // Lets go of the transport for good.
  void stop();

  // Whether a deadline has passed since the watchdog was made.
  bool expired() const { return expired_; }
  // The failure of an operation in words: kDeadlineExceeded when the watchdog caused it.
  std::string explain(const ErrorCode& error) const;

 private:
  class Deadlines;
  static constexpr std::uint32_t kNotSet = UINT32_MAX;

  // The deadline has passed.
  void expire();

  std::weak_ptr<Transport> transport_;  // until stopped
  std::shared_ptr<Deadlines> deadlines_;  // of the transport's strand, once a deadline was set
  std::uint32_t slot_ = kNotSet;          // in deadlines_, while a deadline is set
  Expiry action_ = Expiry::Close;
  bool expired_ = false;
};

}  // namespace quillmesh::shared::net
