// The fastest plain server the benchmarks can put beside the bridge: it answers every JSON-RPC
// request, over HTTP or over a WebSocket on any path, with a fixed result and the request's own id.
// It shares no code with the bridge. Prints "listening port=N" when it accepts.
//
//   bench_reference_server --threads N [--shared] --result JSON
//
// By default each thread runs an io_context and an acceptor of its own on one port (SO_REUSEPORT);
// with --shared the threads run one io_context with a strand for each connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listen.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The text of the request's "id" member as it stands, or null.
std::string_view idOf(std::string_view request) {
  std::size_t at = request.find("\"id\"");
  if (at == std::string_view::npos) return "null";
  at = request.find_first_not_of(" \t\r\n:", at + 4);
  if (at == std::string_view::npos) return "null";
  const std::size_t end =
      request[at] == '"' ? request.find('"', at + 1) + 1 : request.find_first_of(",} \t\r\n", at);
  return request.substr(at, end - at);
}

class Reply {
 public:
  explicit Reply(std::string result) : result_(std::move(result)) {}

  std::string to(std::string_view request) const {
    std::string out = "{\"id\":";
    out.append(idOf(request)).append(",\"jsonrpc\":\"2.0\",\"result\":").append(result_) += '}';
    return out;
  }

 private:
  std::string result_;
};

asio::awaitable<void> serveWebSocket(tcp::socket socket, http::request<http::string_body> upgrade,
                                     const Reply& reply) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  if (auto [error] = co_await ws.async_accept(upgrade, kNoThrow); error) co_return;
  ws.text(true);
  beast::flat_buffer buffer;
  for (;;) {
    if (auto [error, n] = co_await ws.async_read(buffer, kNoThrow); error) co_return;
    const std::string answer = reply.to(beast::buffers_to_string(buffer.data()));
    buffer.clear();
    if (auto [error, n] = co_await ws.async_write(asio::buffer(answer), kNoThrow); error) co_return;
  }
}

asio::awaitable<void> serve(tcp::socket socket, const Reply& reply) {
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    if (auto [error, n] = co_await http::async_read(socket, buffer, request, kNoThrow); error) {
      co_return;
    }
    if (websocket::is_upgrade(request)) {
      co_await serveWebSocket(std::move(socket), std::move(request), reply);
      co_return;
    }
    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = reply.to(request.body());
    response.prepare_payload();
    if (auto [error, n] = co_await http::async_write(socket, response, kNoThrow); error) co_return;
    if (!response.keep_alive()) co_return;
  }
}

// Each connection on a strand of its own when the io_context is shared.
asio::awaitable<void> accept(tcp::acceptor& acceptor, const Reply& reply, bool strands) {
  for (;;) {
    const asio::any_io_executor executor =
        strands ? asio::any_io_executor(asio::make_strand(acceptor.get_executor()))
                : acceptor.get_executor();
    auto [error, socket] = co_await acceptor.async_accept(executor, kNoThrow);
    if (error) continue;
    asio::co_spawn(executor, serve(std::move(socket), reply), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  unsigned threads = 1;
  bool shared = false;
  std::string result = "{}";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) threads = std::stoul(argv[++i]);
    if (arg == "--shared") shared = true;
    if (arg == "--result" && i + 1 < argc) result = argv[++i];
  }
  const Reply reply(result);

  // One io_context for all, or one for each thread.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < (shared ? 1 : threads); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(shared ? threads : 1));
  }
  std::vector<tcp::acceptor> acceptors = listenOnEach(contexts);
  const unsigned short port = acceptors[0].local_endpoint().port();
  for (tcp::acceptor& acceptor : acceptors) {
    asio::co_spawn(acceptor.get_executor(), accept(acceptor, reply, shared), asio::detached);
  }

  std::printf("listening port=%u\n", port);
  std::fflush(stdout);
  std::vector<std::thread> running;
  for (unsigned i = 0; i < threads; ++i) {
    running.emplace_back([&, i] { contexts[shared ? 0 : i]->run(); });
  }
  for (std::thread& thread : running) thread.join();
}
