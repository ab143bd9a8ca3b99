/*
 * Multiplexes many callers over one WebSocket, with all socket work on a single thread that runs
 * the io_context. A call queues its frame through send, write drains the queue, and read matches
 * each reply to its caller by the id, which is the caller's index in waiters. The public methods
 * run on other threads, so they hand work to the io_context and block on a future until it is
 * done; that wait is also what keeps the locals they pass by reference alive.
 */
#include "support/plain_gateway_client.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <thread>

namespace quillmesh::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

// Makes an operation return its error as the first tuple element instead of throwing it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A caller waiting for its reply, woken by cancelling its timer.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool answered = false;
  bool ok = false;
};

}  // namespace

// Everything runs on the one thread, so nothing needs a lock.
struct PlainGatewayClient::Impl {
  asio::io_context io{1};
  // Keeps io.run() from returning while nothing is pending, as before the sign-in is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
  websocket::stream<tcp::socket> socket{io};
  std::deque<std::string> outbox;
  bool writing = false;
  // Held by pointer, so that a Waiter keeps its address when the vector grows.
  std::vector<std::unique_ptr<Waiter>> waiters;
  // Must stay the last member: the thread starts at once and uses those above, which are
  // initialised in order.
  std::thread thread{[this] { io.run(); }};

  awaitable<void> signIn(std::uint16_t port, const SignIn& makeParams) {
    const tcp::endpoint gateway(asio::ip::make_address_v4("127.0.0.1"), port);
    co_await socket.next_layer().async_connect(gateway, asio::use_awaitable);
    socket.next_layer().set_option(tcp::no_delay(true));
    co_await socket.async_handshake(fmt::format("127.0.0.1:{}", port), "/", asio::use_awaitable);
    socket.text(true);
    beast::flat_buffer buffer;
    co_await socket.async_read(buffer, asio::use_awaitable);
    const json challenge = json::parse(beast::buffers_to_string(buffer.data()));
    buffer.clear();
    send(fmt::format(R"({{"id":"connect","method":"connect","params":{},"type":"req"}})",
                     makeParams(challenge.at("payload").at("nonce").get<std::string>())));
    co_await socket.async_read(buffer, asio::use_awaitable);
    if (!json::parse(beast::buffers_to_string(buffer.data())).value("ok", false)) {
      throw std::runtime_error("the gateway refused the connect");
    }
    // Started only now because a Beast stream allows one read at a time and the handshake above
    // reads for itself. The connect reply's id is not a number either, so read() could not match
    // it to a waiter.
    asio::co_spawn(io, read(), asio::detached);
  }

  awaitable<void> read() {
    beast::flat_buffer buffer;
    for (;;) {
      if (auto [error, n] = co_await socket.async_read(buffer, kNoThrow); error) co_return;
      const json frame = json::parse(beast::buffers_to_string(buffer.data()));
      buffer.clear();
      if (frame.value("type", "") != "res") continue;
      // The id is the caller's index as text: "17" wakes waiters[17].
      Waiter& waiter = *waiters.at(std::stoul(frame.at("id").get<std::string>()));
      waiter.ok = frame.value("ok", false);
      // Both results are set before the cancel, since the woken caller looks at them.
      waiter.answered = true;
      waiter.wake.cancel();
    }
  }

  // Beast allows one write at a time, so a frame sent while write() runs only joins the outbox,
  // and the running loop picks it up.
  void send(std::string frame) {
    outbox.push_back(std::move(frame));
    if (!writing) asio::co_spawn(io, write(), asio::detached);
    writing = true;
  }

  awaitable<void> write() {
    while (!outbox.empty()) {
      // Moved into the coroutine's frame, since the buffer given to async_write must live until
      // the write ends.
      const std::string frame = std::move(outbox.front());
      outbox.pop_front();
      if (auto [error, n] = co_await socket.async_write(asio::buffer(frame), kNoThrow); error) {
        break;
      }
    }
    // Nothing suspends between finding the outbox empty and this line, so on the one thread no
    // frame can slip in unnoticed.
    writing = false;
  }

  // A caller may have only one call open, since its index is the request's id and its Waiter is
  // reused.
  awaitable<bool> call(int caller, const std::string& method, const json& params) {
    Waiter& waiter = *waiters[caller];
    waiter.answered = false;
    send(fmt::format(R"({{"id":"{}","method":"{}","params":{},"type":"req"}})", caller, method,
                     params.dump()));
    // The timer is not meant to expire; a cancel from read() ends the wait. The loop trusts the
    // flag and not the wake, so an aborted wait without an answer waits again.
    waiter.wake.expires_at(asio::steady_timer::time_point::max());
    while (!waiter.answered) {
      const auto [error] = co_await waiter.wake.async_wait(kNoThrow);
      if (!waiter.answered && error != asio::error::operation_aborted) co_return false;
    }
    co_return waiter.ok;
  }

  awaitable<void> drive(ClosedLoop& loop, int caller, const std::string& method,
                        const json& params, std::promise<void>& done, int& left) {
    co_await loop.drive(caller, [&] { return call(caller, method, params); });
    // A plain int will do, as the callers share one thread. Setting the promise lets load() return
    // and its locals go, so nothing may use them after this.
    if (--left == 0) done.set_value();
  }
};

PlainGatewayClient::PlainGatewayClient(std::uint16_t port, const SignIn& signIn)
    : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->signIn(port, signIn), asio::use_future).get();
}

PlainGatewayClient::~PlainGatewayClient() {
  // Stopping comes first: the work guard would otherwise keep run() going and the join waiting.
  impl_->io.stop();
  impl_->thread.join();
}

LoadResult PlainGatewayClient::load(int callers, std::string method, json params,
                                    shared::Duration duration) {
  ClosedLoop loop(callers, duration);
  std::promise<void> done;
  int left = callers;
  // The waiters are touched only on the client's thread, hence the post. They are kept between
  // loads: 64 callers after 8 add 56. At least one caller is needed, since the last to end sets
  // the promise.
  asio::post(impl_->io, [&] {
    while (std::ssize(impl_->waiters) < callers) {
      impl_->waiters.push_back(std::make_unique<Waiter>(impl_->io.get_executor()));
    }
    for (int caller = 0; caller < callers; ++caller) {
      asio::co_spawn(impl_->io, impl_->drive(loop, caller, method, params, done, left),
                     asio::detached);
    }
  });
  done.get_future().get();
  return loop.result();
}

shared::Duration PlainGatewayClient::cpuTime() const {
  clockid_t clock{};
  timespec used{};
  // Reads the clock of this one thread, so work on the process's other threads is not counted.
  if (::pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &used) != 0) {
    throw std::runtime_error("cannot read the CPU time");
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

}  // namespace quillmesh::bench
