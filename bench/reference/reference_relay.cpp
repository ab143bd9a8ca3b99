// The least a relay between a JSON-RPC client and an agent can cost, to measure the bridge's turn
// against: it takes HTTP/1.1 POSTs on keep-alive connections, sends each body on to the agent over
// keep-alive connections of its own, and answers with the agent's body. It shares no code with the
// bridge. Prints "listening port=N" when it accepts.
//
//   bench_reference_relay --threads N --upstream HOST:PORT (--opaque | --json) [--websocket]
//
// --opaque passes the bodies through untouched. --json parses the client's request, sends the agent
// a new one with its method and params under an id of the relay's own, parses the agent's answer
// and answers the client with its result under the client's id.
//
// Each thread runs an io_context and an acceptor of its own on one port (SO_REUSEPORT), and keeps
// its own connections to the agent: an idle one is taken for each request and given back after
// the answer, a new one opened when none is idle. Nothing is shared between threads.
//
// With --websocket each request opens a WebSocket of its own to the agent instead, sends the body
// as a text message and takes the first message back as the answer; after the answer has gone to
// the client, it closes the WebSocket and waits for the agent to end the TCP connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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
using nlohmann::json;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Idle connections to the agent that a thread keeps; more are closed when given back.
constexpr std::size_t kIdleLimit = 256;

enum class Mode { Opaque, Json };

struct Settings {
  unsigned threads = 1;
  Mode mode = Mode::Opaque;
  bool webSocket = false;
  std::string upstreamHost;  // "host:port", the agent's Host header too
  tcp::endpoint upstream;
};

struct Upstream {
  explicit Upstream(const asio::any_io_executor& executor) : socket(executor) {}

  tcp::socket socket;
  beast::flat_buffer buffer;
};

// A thread's idle connections to the agent. Only its own thread touches it.
class Pool {
 public:
  explicit Pool(const tcp::endpoint& upstream) : upstream_(upstream) {}

  // An idle connection, or null when there is none.
  std::unique_ptr<Upstream> takeIdle() {
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Upstream> connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }

  // A new connection; null when the agent cannot be reached.
  asio::awaitable<std::unique_ptr<Upstream>> connect() {
    auto connection = std::make_unique<Upstream>(co_await asio::this_coro::executor);
    if (auto [error] = co_await connection->socket.async_connect(upstream_, kNoThrow); error) {
      co_return nullptr;
    }
    connection->socket.set_option(tcp::no_delay(true));
    co_return connection;
  }

  void giveBack(std::unique_ptr<Upstream> connection) {
    if (idle_.size() < kIdleLimit) idle_.push_back(std::move(connection));
  }

 private:
  tcp::endpoint upstream_;
  std::vector<std::unique_ptr<Upstream>> idle_;
};

using WebSocket = websocket::stream<tcp::socket>;

// A WebSocket to the agent and its answer to `body`; null when there was none.
asio::awaitable<std::unique_ptr<WebSocket>> callOverWebSocket(const Settings& settings,
                                                              const std::string& body,
                                                              std::string& answer) {
  auto socket = std::make_unique<WebSocket>(co_await asio::this_coro::executor);
  if (auto [error] = co_await socket->next_layer().async_connect(settings.upstream, kNoThrow);
      error) {
    co_return nullptr;
  }
  socket->next_layer().set_option(tcp::no_delay(true));
  if (auto [error] = co_await socket->async_handshake(settings.upstreamHost, "/", kNoThrow);
      error) {
    co_return nullptr;
  }
  socket->text(true);
  if (auto [error, n] = co_await socket->async_write(asio::buffer(body), kNoThrow); error) {
    co_return nullptr;
  }
  beast::flat_buffer buffer;
  if (auto [error, n] = co_await socket->async_read(buffer, kNoThrow); error) co_return nullptr;
  answer = beast::buffers_to_string(buffer.data());
  co_return socket;
}

asio::awaitable<void> closeWebSocket(std::unique_ptr<WebSocket> socket) {
  co_await socket->async_close(websocket::close_code::normal, kNoThrow);
}

std::string rpcError(const json& id, int code, std::string_view message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}
      .dump();
}

// The JSON-RPC side of --json: the request for the agent, and the client's answer from the agent's.
class Rewriter {
 public:
  // The agent's request, or nullopt with the client's error answer in `refusal`.
  std::optional<std::string> request(std::string_view body, std::string& refusal) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("method")) {
      refusal = parsed.is_discarded() ? rpcError(nullptr, -32700, "Parse error")
                                      : rpcError(nullptr, -32600, "Invalid Request");
      return std::nullopt;
    }
    clientId_ = std::move(parsed["id"]);
    json forward = {{"jsonrpc", "2.0"},
                    {"id", ++nextId_},
                    {"method", std::move(parsed["method"])},
                    {"params", std::move(parsed["params"])}};
    return forward.dump();
  }

  // The client's answer.
  std::string answer(std::string_view body) {
    json parsed = json::parse(body, nullptr, false);
    const auto id = parsed.is_object() ? parsed.find("id") : parsed.end();
    if (id == parsed.end() || *id != nextId_) {
      return failure("the agent's answer is not one");
    }
    json out = {{"jsonrpc", "2.0"}, {"id", std::move(clientId_)}};
    if (const auto result = parsed.find("result"); result != parsed.end()) {
      out["result"] = std::move(*result);
    } else if (const auto error = parsed.find("error"); error != parsed.end()) {
      out["error"] = std::move(*error);
    } else {
      out["error"] = {{"code", -32603}, {"message", "the agent's answer has no result"}};
    }
    return out.dump();
  }

  // The client's answer when the agent gave none; the client's id is known in --json only.
  std::string failure(std::string_view message) const {
    return rpcError(clientId_, -32603, message);
  }

 private:
  std::uint64_t nextId_ = 0;
  json clientId_;
};

asio::awaitable<void> serve(tcp::socket client, const Settings& settings, Pool& pool) {
  client.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  Rewriter rewriter;
  // The messages are kept across requests, so that their fixed fields are set once.
  http::request<http::string_body> forward(http::verb::post, "/", 11);
  forward.set(http::field::host, settings.upstreamHost);
  forward.set(http::field::content_type, "application/json");
  http::response<http::string_body> answer(http::status::ok, 11);
  answer.set(http::field::content_type, "application/json");
  for (;;) {
    http::request_parser<http::string_body> request;
    if (auto [error, n] = co_await http::async_read(client, buffer, request, kNoThrow); error) {
      co_return;
    }
    answer.result(http::status::ok);
    std::unique_ptr<WebSocket> webSocket;  // closed once the answer has gone
    std::optional<std::string> body;
    if (settings.mode == Mode::Opaque) {
      body = std::move(request.get().body());
    } else {
      body = rewriter.request(request.get().body(), answer.body());
    }
    if (body) {
      if (forward.target() != request.get().target()) forward.target(request.get().target());
      forward.body() = std::move(*body);
      forward.prepare_payload();
      std::unique_ptr<Upstream> upstream;
      std::optional<http::response_parser<http::string_body>> reply;
      if (settings.webSocket) {
        webSocket = co_await callOverWebSocket(settings, forward.body(), answer.body());
      } else {
        upstream = pool.takeIdle();
        if (!upstream) upstream = co_await pool.connect();
      }
      if (upstream) {
        auto [sendError, sent] = co_await http::async_write(upstream->socket, forward, kNoThrow);
        if (!sendError) {
          reply.emplace();
          auto [readError, read] =
              co_await http::async_read(upstream->socket, upstream->buffer, *reply, kNoThrow);
          if (readError) reply.reset();
        }
      }
      if (settings.webSocket) {
        if (!webSocket) {
          answer.result(http::status::bad_gateway);
          answer.body() = rewriter.failure("the agent cannot be reached");
        } else if (settings.mode == Mode::Json) {
          answer.body() = rewriter.answer(answer.body());
        }
      } else if (!reply) {
        // Never sent again on another connection: the agent may have acted on it.
        answer.result(http::status::bad_gateway);
        answer.body() = rewriter.failure("the agent cannot be reached");
      } else {
        if (reply->get().keep_alive()) pool.giveBack(std::move(upstream));
        if (settings.mode == Mode::Opaque) {
          answer.body() = std::move(reply->get().body());
        } else {
          answer.body() = rewriter.answer(reply->get().body());
        }
      }
    }
    answer.keep_alive(request.get().keep_alive());
    answer.prepare_payload();
    const auto [error, n] = co_await http::async_write(client, answer, kNoThrow);
    if (webSocket) {
      asio::co_spawn(client.get_executor(), closeWebSocket(std::move(webSocket)), asio::detached);
    }
    if (error || !answer.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, const Settings& settings) {
  Pool pool(settings.upstream);
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), settings, pool),
                   asio::detached);
  }
}

tcp::endpoint resolve(const std::string& hostAndPort) {
  const std::size_t colon = hostAndPort.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--upstream takes HOST:PORT");
  asio::io_context io;
  tcp::resolver resolver(io);
  return *resolver.resolve(hostAndPort.substr(0, colon), hostAndPort.substr(colon + 1)).begin();
}

}  // namespace

int main(int argc, char** argv) try {
  std::signal(SIGPIPE, SIG_IGN);
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) settings.threads = std::stoul(argv[++i]);
    if (arg == "--upstream" && i + 1 < argc) settings.upstreamHost = argv[++i];
    if (arg == "--opaque") settings.mode = Mode::Opaque;
    if (arg == "--json") settings.mode = Mode::Json;
    if (arg == "--websocket") settings.webSocket = true;
  }
  settings.upstream = resolve(settings.upstreamHost);

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < settings.threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  std::vector<tcp::acceptor> acceptors = listenOnEach(contexts);
  const unsigned short port = acceptors[0].local_endpoint().port();
  for (tcp::acceptor& acceptor : acceptors) {
    asio::co_spawn(acceptor.get_executor(), accept(acceptor, settings), asio::detached);
  }

  std::printf("listening port=%u\n", port);
  std::fflush(stdout);
  std::vector<std::thread> running;
  for (auto& io : contexts) running.emplace_back([&io] { io->run(); });
  for (std::thread& thread : running) thread.join();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_reference_relay: %s\n", e.what());
  return 1;
}
