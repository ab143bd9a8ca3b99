#include "shared/net/transport.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmesh::shared::net {
namespace {

// Streams stay silent for minutes, so only probes find a peer that vanished without a word.
constexpr int kKeepAliveSeconds = 15;

void setOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

ErrorCode lastError(int code = errno) { return {code, asio::error::get_system_category()}; }

// The outcome of a connect that has ended, as the socket keeps it.
ErrorCode connectOutcome(int fd) {
  int code = 0;
  socklen_t size = sizeof code;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) return lastError();
  return code == 0 ? ErrorCode() : lastError(code);
}

// Asio takes a descriptor handed to it for one that may have been duplicated, and so removes it
// from epoll itself before closing it, and for a blocking one, and so switches it to non-blocking
// before its first operation. Ours come non-blocking straight from socket() or accept4(), and their
// close takes them out of epoll in the kernel: that spares every connection two system calls.
class OwnedSocket : public asio::ip::tcp::socket {
 public:
  // What Asio keeps of a socket: its descriptor, and the event loop's record of it, which is null
  // once it is closed.
  static auto& implementationOf(asio::ip::tcp::socket& socket) {
    return (socket.*&OwnedSocket::impl_).get_implementation();
  }
  static void ownedNonBlocking(asio::ip::tcp::socket& socket) {
    namespace ops = asio::detail::socket_ops;
    auto& state = implementationOf(socket).state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  }
};

// Asio keeps a descriptor's lock, its reactor and whether its reads are worth trying at once
// private to the reactor. A pointer to a private member may be named in an explicit instantiation,
// and nowhere else, so that is where they are taken.
using Descriptor = asio::detail::epoll_reactor::descriptor_state;
template <auto member, typename Tag>
struct Reach {
  friend constexpr auto reach(Tag) { return member; }
};
struct LockOf {
  friend constexpr auto reach(LockOf);
};
struct ReadsSpeculative {
  friend constexpr auto reach(ReadsSpeculative);
};
struct ReactorOf {
  friend constexpr auto reach(ReactorOf);
};
template struct Reach<&Descriptor::mutex_, LockOf>;
template struct Reach<&Descriptor::try_speculative_, ReadsSpeculative>;
template struct Reach<&Descriptor::reactor_, ReactorOf>;
using Reactor = asio::detail::epoll_reactor;

// Holds a descriptor's lock, as its reactor does when it tries an operation at once or reports
// readiness. A reactor that has found a descriptor drained starts the next read without trying it,
// and readiness reported after that marks it worth trying again; a drain found under this lock can
// tell it so, since readiness of bytes that come after it is reported only once it is released.
class DescriptorLock {
 public:
  explicit DescriptorLock(asio::ip::tcp::socket& socket)
      : descriptor_(OwnedSocket::implementationOf(socket).reactor_data_) {
    if (descriptor_ != nullptr) (descriptor_->*reach(LockOf())).lock();
  }
  ~DescriptorLock() {
    if (descriptor_ != nullptr) (descriptor_->*reach(LockOf())).unlock();
  }
  DescriptorLock(const DescriptorLock&) = delete;
  DescriptorLock& operator=(const DescriptorLock&) = delete;

  // The next read then waits for readiness without a call of its own that would find nothing.
  void readsDrained() {
    if (descriptor_ != nullptr) (descriptor_->*reach(ReadsSpeculative()))[Reactor::read_op] = false;
  }
  // Whether no readiness has been reported since the socket was found drained.
  bool drained() const {
    return descriptor_ != nullptr && !(descriptor_->*reach(ReadsSpeculative()))[Reactor::read_op];
  }

 private:
  Descriptor* descriptor_;
};

// Waits for `socket` to become readable as async_wait does, but as a read would: a socket found
// drained is then waited for with no call, where async_wait asks the kernel again for its state.
// Readiness reported since the drain completes the wait at once.
template <typename Handler>
void waitAsARead(asio::ip::tcp::socket& socket, Handler handler) {
  using Wait = asio::detail::reactive_wait_op<Handler, asio::any_io_executor>;
  auto& implementation = OwnedSocket::implementationOf(socket);
  Reactor& reactor = *(implementation.reactor_data_->*reach(ReactorOf()));
  typename Wait::ptr wait = {std::addressof(handler), Wait::ptr::allocate(handler), nullptr};
  wait.p = new (wait.v) Wait(ErrorCode(), handler, socket.get_executor());
  reactor.start_op(Reactor::read_op, implementation.socket_, implementation.reactor_data_, wait.p,
                   /*is_continuation=*/false, /*allow_speculative=*/true);
  wait.v = wait.p = nullptr;
}

}  // namespace

Transport::Transport(asio::ip::tcp::socket socket)
    : strand_(socket.get_executor()), socket_(std::move(socket)) {}

Transport::Transport(const asio::any_io_executor& strand) : strand_(strand), socket_(strand) {}

void Transport::setOptions(int fd) {
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
}

Result<std::shared_ptr<Transport>> Transport::adopt(const asio::any_io_executor& strand, int fd,
                                                    const asio::ip::tcp& protocol,
                                                    Options options) {
  // The socket is given its descriptor where it stays, which spares moving it twice.
  auto transport = std::make_shared<Transport>(strand);
  ErrorCode error;
  transport->socket_.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    return fail("{}", error.message());
  }
  OwnedSocket::ownedNonBlocking(transport->socket_);
  if (options == Options::Set) setOptions(fd);
  return transport;
}

void Transport::moveTo(asio::any_io_executor strand) {
  strand_ = std::move(strand);
  strandIsSocket_ = strand_ == socket_.get_executor();
}

template <typename Start, typename Handler>
void Transport::startOnStrand(Start&& start, Handler&& done) {
  if (strandIsSocket_) return start(std::forward<Handler>(done));
  start(asio::bind_executor(strand_, std::forward<Handler>(done)));
}

void Transport::asyncReadSome(asio::mutable_buffer buffer, IoHandler done) {
  startOnStrand([&](auto handler) { socket_.async_read_some(buffer, std::move(handler)); },
                std::move(done));
}

void Transport::asyncWaitReadable(IoHandler done) {
  bool drained = false;
  {
    const DescriptorLock lock(socket_);
    drained = lock.drained();
  }
  startOnStrand(
      [&](auto handler) {
        if (drained) return waitAsARead(socket_, std::move(handler));
        socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
      },
      [done = std::move(done)](ErrorCode error) mutable { done(error, 0); });
}

void Transport::asyncWriteSome(const WriteBuffers& buffers, IoHandler done) {
  startOnStrand([&](auto handler) { socket_.async_write_some(buffers, std::move(handler)); },
                std::move(done));
}

void Transport::asyncWriteAll(std::string_view bytes, IoHandler done) {
  asyncWriteSome({asio::buffer(bytes)},
                 [this, bytes, done = std::move(done)](ErrorCode error, std::size_t sent) mutable {
                   if (error || sent == bytes.size()) return done(error, 0);
                   asyncWriteAll(bytes.substr(sent), std::move(done));
                 });
}

IoResult Transport::tryRead(asio::mutable_buffer buffer) {
  DescriptorLock lock(socket_);
  const ssize_t found = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (found > 0) return {.bytes = static_cast<std::size_t>(found)};
  if (found == 0) return {.error = asio::error::eof};
  if (errno != EAGAIN && errno != EWOULDBLOCK) return {.error = lastError()};
  lock.readsDrained();
  return {.error = asio::error::would_block};
}

std::size_t Transport::tryWrite(std::string_view bytes) {
  const ssize_t sent =
      ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return std::max<ssize_t>(sent, 0);
}

awaitable<IoResult> Transport::perform(std::move_only_function<void(IoHandler)> start) {
  const auto initiate = [this](auto resume, std::move_only_function<void(IoHandler)> starting) {
    begin(std::move(resume), starting);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(ErrorCode, IoResult)>(
      initiate, asio::use_awaitable, std::move(start));
}

awaitable<IoResult> Transport::readSome(asio::mutable_buffer buffer) {
  return perform([this, buffer](IoHandler done) { asyncReadSome(buffer, std::move(done)); });
}

awaitable<IoResult> Transport::readFollowing(asio::mutable_buffer buffer, LookAhead& looks) {
  return perform([this, buffer, &looks](IoHandler done) {
    if (!looks.worthLooking()) return asyncReadSome(buffer, std::move(done));
    asio::post(strand_, [this, buffer, &looks, done = std::move(done)]() mutable {
      const IoResult found = tryRead(buffer);
      const bool waits = found.error == asio::error::would_block;
      looks.record(!waits);
      if (!waits) return done(found.error, found.bytes);
      asyncReadSome(buffer, std::move(done));
    });
  });
}

awaitable<ErrorCode> Transport::writeAll(std::string_view bytes) {
  bytes.remove_prefix(tryWrite(bytes));
  if (bytes.empty()) co_return ErrorCode();
  const auto start = [&](IoHandler done) { asyncWriteAll(bytes, std::move(done)); };
  const IoResult result = co_await perform(start);
  co_return result.error;
}

ErrorCode Transport::connectNow(const asio::ip::tcp::endpoint& address) {
  const int fd = socket_.native_handle();
  if (::connect(fd, address.data(), static_cast<socklen_t>(address.size())) == 0) return {};
  if (errno != EINPROGRESS) return lastError();
  // Over loopback the handshake is over by the time connect() returns, so one look spares a turn of
  // the event loop and two calls; elsewhere it costs one call beside a round trip on the network.
  pollfd state{.fd = fd, .events = POLLOUT, .revents = 0};
  if (::poll(&state, 1, 0) != 1) return asio::error::in_progress;
  return state.revents & (POLLERR | POLLHUP) ? connectOutcome(fd) : ErrorCode();
}

void Transport::asyncConnected(IoHandler done) {
  startOnStrand(
      [&](auto handler) { socket_.async_wait(asio::socket_base::wait_write, std::move(handler)); },
      [this, done = std::move(done)](ErrorCode error) mutable {
        done(error ? error : connectOutcome(socket_.native_handle()), 0);
      });
}

Transport::Input Transport::peek() {
  char byte = 0;
  DescriptorLock lock(socket_);
  const ssize_t found = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (found > 0) return Input::Data;
  if (found == 0 || errno != EAGAIN) return Input::Closed;
  lock.readsDrained();
  return Input::None;
}

void Transport::close() {
  ErrorCode ignored;
  socket_.close(ignored);
}

void Transport::cancel() {
  ErrorCode ignored;
  socket_.cancel(ignored);
}

// The deadlines of the watchdogs of one strand, soonest first, on one timer that goes off by the
// soonest. A deadline moved further out, or cleared, is looked at again only when it would have
// passed, so that moving it costs a store. Used on the strand only.
class Watchdog::Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  explicit Deadlines(const asio::any_io_executor& strand) : strand_(strand), timer_(strand) {}

  // Those of the calling thread's event loop when it runs `strand`, else a set of its own.
  static std::shared_ptr<Deadlines> of(const asio::any_io_executor& strand) {
    const auto* loop = strand.target<asio::io_context::executor_type>();
    if (loop == nullptr || !loop->running_in_this_thread()) {
      return std::make_shared<Deadlines>(strand);
    }
    // Weak, so that a set ends with its last watchdog and its timer's wait, before its loop does.
    thread_local std::vector<std::weak_ptr<Deadlines>> sets;
    for (const auto& known : sets) {
      if (auto set = known.lock(); set && set->serves(strand)) return set;
    }
    std::erase_if(sets, [](const auto& set) { return set.expired(); });
    auto set = std::make_shared<Deadlines>(strand);
    sets.push_back(set);
    return set;
  }

  bool serves(const asio::any_io_executor& strand) const { return strand_ == strand; }

  // Sets the deadline of a watchdog already in the set, which is then looked at by it.
  void set(Watchdog& watchdog, SteadyTime deadline) {
    Entry& entry = heap_[watchdog.slot_];
    entry.deadline = deadline;
    if (deadline < entry.look) lookSooner(entry);
  }

  void add(Watchdog& watchdog, SteadyTime deadline) {
    watchdog.slot_ = static_cast<std::uint32_t>(heap_.size());
    heap_.push_back({.look = deadline, .deadline = deadline, .watchdog = &watchdog});
    rise(watchdog.slot_);
    if (deadline < armedFor_) arm(deadline);
  }

  // The timer stays as it is: a wake that finds nothing due costs less than moving it.
  void remove(Watchdog& watchdog) {
    const std::uint32_t slot = std::exchange(watchdog.slot_, kNotSet);
    const Entry last = heap_.back();
    heap_.pop_back();
    // The room of a burst of connections goes with them.
    if (heap_.capacity() > kKeptEntries && heap_.size() < heap_.capacity() / 4) {
      heap_.shrink_to_fit();
    }
    if (slot == heap_.size()) return;
    put(slot, last);
    if (slot > 0 && last.look < heap_[parent(slot)].look) return rise(slot);
    sink(slot);
  }

 private:
  static constexpr std::size_t kKeptEntries = 256;

  struct Entry {
    SteadyTime look;  // when to look at the deadline: before it, or when it was before it moved out
    SteadyTime deadline;
    Watchdog* watchdog;  // in this set at its slot_
  };

  static std::uint32_t parent(std::uint32_t slot) { return (slot - 1) / 2; }

  void lookSooner(Entry& entry) {
    const SteadyTime look = entry.look = entry.deadline;
    rise(entry.watchdog->slot_);
    if (look < armedFor_) arm(look);
  }

  void put(std::uint32_t slot, const Entry& entry) {
    heap_[slot] = entry;
    entry.watchdog->slot_ = slot;
  }

  void rise(std::uint32_t slot) {
    const Entry entry = heap_[slot];
    while (slot > 0 && entry.look < heap_[parent(slot)].look) {
      put(slot, heap_[parent(slot)]);
      slot = parent(slot);
    }
    put(slot, entry);
  }

  void sink(std::uint32_t slot) {
    const Entry entry = heap_[slot];
    const auto size = static_cast<std::uint32_t>(heap_.size());
    for (std::uint32_t child = 2 * slot + 1; child < size; child = 2 * slot + 1) {
      if (child + 1 < size && heap_[child + 1].look < heap_[child].look) ++child;
      if (!(heap_[child].look < entry.look)) break;
      put(slot, heap_[child]);
      slot = child;
    }
    put(slot, entry);
  }

  void arm(SteadyTime time) {
    armedFor_ = time;
    timer_.expires_at(time);
    timer_.async_wait([self = shared_from_this()](ErrorCode error) {
      if (!error) self->fire();
    });
  }

  void fire() {
    armedFor_ = SteadyTime::max();
    const SteadyTime now = steadyNow();
    while (!heap_.empty() && heap_.front().look <= now) {
      Entry& first = heap_.front();
      if (first.deadline == SteadyTime::max()) {
        remove(*first.watchdog);
        continue;
      }
      if (now < first.deadline) {
        first.look = first.deadline;
        sink(0);
        continue;
      }
      Watchdog& watchdog = *first.watchdog;
      remove(watchdog);
      watchdog.expire();
    }
    if (!heap_.empty()) arm(heap_.front().look);
  }

  const asio::any_io_executor strand_;
  asio::steady_timer timer_;
  SteadyTime armedFor_ = SteadyTime::max();  // of the timer's wait, if any
  std::vector<Entry> heap_;                  // a binary heap by `look`
};

void Watchdog::expireAt(SteadyTime deadline) {
  if (slot_ != kNotSet) return deadlines_->set(*this, deadline);
  if (deadline == SteadyTime::max()) return;
  const std::shared_ptr<Transport> watched = transport_.lock();
  if (!watched) return;
  if (!deadlines_ || !deadlines_->serves(watched->strand())) {
    deadlines_ = Deadlines::of(watched->strand());
  }
  deadlines_->add(*this, deadline);
}

void Watchdog::expire() {
  if (const auto watched = transport_.lock()) {
    expired_ = true;
    action_ == Expiry::Close ? watched->close() : watched->cancel();
  }
}

void Watchdog::stop() {
  if (slot_ != kNotSet) deadlines_->remove(*this);
  deadlines_.reset();
  transport_.reset();
}

std::string errorText(const ErrorCode& error) {
  return error == asio::error::eof ? "unexpected EOF" : error.message();
}

std::string Watchdog::explain(const ErrorCode& error) const {
  return expired() ? kDeadlineExceeded : errorText(error);
}

}  // namespace quillmesh::shared::net
