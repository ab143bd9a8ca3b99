/*
 * Runs one coroutine for each request body, spread over single-threaded io_contexts, and measures
 * them with a shared ClosedLoop. Each coroutine owns a caller object whose call() does one request
 * and turns a network error into false, which ends the load for every caller. The target and the
 * bodies are borrowed throughout, which holds because plainLoad joins its threads before it
 * returns.
 */
#include "support/plain_load.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "support/cores.h"

namespace quillmesh::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// A failed operation comes back as an error in a tuple, so call() can return false instead of
// throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

tcp::endpoint endpointOf(const Target& target) {
  return {asio::ip::make_address_v4("127.0.0.1"), target.port};
}

// A 200 reply that carries a JSON-RPC error and no such key counts as a failure.
bool answered(std::string_view reply) { return reply.contains("\"result\":"); }

class HttpCaller {
 public:
  HttpCaller(const Target& target, const std::string& body) : target_(target) {
    request_.method(http::verb::post);
    request_.target(target.path);
    request_.set(http::field::host, fmt::format("127.0.0.1:{}", target.port));
    request_.set(http::field::content_type, "application/json");
    request_.body() = body;
    // Sets Content-Length from the body, so it must follow the body's assignment. The request is
    // then sent unchanged by each call.
    request_.prepare_payload();
  }

  awaitable<bool> call() {
    // The first call connects and later ones reuse the socket. Connecting here, not in the
    // constructor, gives the socket the executor of the coroutine that uses it.
    if (!socket_) {
      socket_.emplace(co_await asio::this_coro::executor);
      if (auto [error] = co_await socket_->async_connect(endpointOf(target_), kNoThrow); error) {
        co_return false;
      }
      // Without this, Nagle's algorithm could hold back small writes and add to the latency.
      socket_->set_option(tcp::no_delay(true));
    }
    if (auto [error, n] = co_await http::async_write(*socket_, request_, kNoThrow); error) {
      co_return false;
    }
    http::response<http::string_body> response;
    if (auto [error, n] = co_await http::async_read(*socket_, buffer_, response, kNoThrow); error) {
      co_return false;
    }
    co_return response.result() == http::status::ok && answered(response.body());
  }

 private:
  const Target& target_;
  http::request<http::string_body> request_;
  std::optional<tcp::socket> socket_;
  // Kept across calls, because a read may take in bytes beyond the response it completes.
  beast::flat_buffer buffer_;
};

// Connects anew for each call, so the TCP and WebSocket handshakes are part of the measured
// latency.
class WebSocketCaller {
 public:
  WebSocketCaller(const Target& target, const std::string& body) : target_(target), body_(body) {}

  awaitable<bool> call() {
    // On the heap so that it can pass to close() and outlive this call.
    auto socket = std::make_unique<Socket>(co_await asio::this_coro::executor);
    if (auto [error] = co_await socket->next_layer().async_connect(endpointOf(target_), kNoThrow);
        error) {
      co_return false;
    }
    socket->next_layer().set_option(tcp::no_delay(true));
    // Bounds the opening and closing handshakes, so that a peer that does not reply cannot hold
    // either open for ever.
    socket->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    const std::string host = fmt::format("127.0.0.1:{}", target_.port);
    if (auto [error] = co_await socket->async_handshake(host, target_.path, kNoThrow); error) {
      co_return false;
    }
    socket->text(true);
    if (auto [error, n] = co_await socket->async_write(asio::buffer(body_), kNoThrow); error) {
      co_return false;
    }
    beast::flat_buffer buffer;
    if (auto [error, n] = co_await socket->async_read(buffer, kNoThrow); error) co_return false;
    // A client that closes lets the server end the TCP connection first, so that the TIME_WAIT
    // falls on the server's side, as with the bridge; the call ends with the answer.
    const asio::any_io_executor executor = socket->get_executor();
    // The executor was taken out beforehand, since this call moves the socket away. The
    // io_context's run() waits for these detached closes too.
    asio::co_spawn(executor, close(std::move(socket)), asio::detached);
    co_return answered(beast::buffers_to_string(buffer.data()));
  }

 private:
  using Socket = websocket::stream<tcp::socket>;

  // Static and owning its socket, since the caller object may be gone before the close ends.
  static awaitable<void> close(std::unique_ptr<Socket> socket) {
    co_await socket->async_close(websocket::close_code::normal, kNoThrow);
  }

  const Target& target_;
  const std::string& body_;
};

template <typename Caller>
awaitable<void> drive(ClosedLoop& loop, int index, const Target& target, const std::string& body) {
  // Lives in the coroutine's frame for the whole load, which is what keeps an HTTP caller's
  // connection open between calls.
  Caller caller(target, body);
  co_await loop.drive(index, [&] { return caller.call(); });
}

}  // namespace

LoadResult plainLoad(const Target& target, const std::vector<std::string>& bodies,
                     shared::Duration duration) {
  const int callers = static_cast<int>(bodies.size());
  // With 64 bodies and 7 load cores there are 7 threads, and caller 9 goes to context 9 % 7 = 2; a
  // single body gets one thread. With no bodies nothing runs and result() throws.
  const int threads = std::min(callers, coresOf(Role::Load));
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));

  ClosedLoop loop(callers, duration);
  // Spawned before the threads start, since run() returns at once on a context without work.
  for (int caller = 0; caller < callers; ++caller) {
    asio::io_context& io = *contexts[caller % threads];
    if (target.wire == test::Wire::Http) {
      asio::co_spawn(io, drive<HttpCaller>(loop, caller, target, bodies[caller]), asio::detached);
    } else {
      asio::co_spawn(io, drive<WebSocketCaller>(loop, caller, target, bodies[caller]),
                     asio::detached);
    }
  }
  std::vector<std::jthread> running;
  for (auto& io : contexts) running.emplace_back([&io] { io->run(); });
  // Destroying a jthread joins it, so the callers have ended before result() reads their
  // latencies.
  running.clear();
  return loop.result();
}

// Caller 7 gets the session "s7". The doubled braces are fmt's escape for single ones.
std::string turnRequest(int caller) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":"1","method":"session.start","params":{{"sessionId":"s{}",)"
      R"("taskPrompt":"Summarise the open changes of this repository.","routing":)"
      R"({{"explicitExecutionTarget":"singleAgent","explicitProviderId":"hermes"}}}}}})",
      caller);
}

}  // namespace quillmesh::bench
