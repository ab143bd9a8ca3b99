// The server's WebSocket frame reader: bytes of a client after a valid handshake, read as messages
// until the connection ends, with the bridge's limits of size and time.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <thread>

#include "shared/net/transport.h"
#include "shared/net/websocket_accept.h"

namespace shared = quillmesh::shared;
namespace asio = boost::asio;

namespace {

// Writes the whole input, then ends it. The peer's 101 and any frames of the bridge are read
// and dropped meanwhile, so that neither side can fill its buffer.
void feed(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
    char drop[65536];
    if (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) == 0 || (sent < 0 && errno == EPIPE)) return;
  }
  ::shutdown(fd, SHUT_WR);
}

asio::awaitable<void> serve(std::shared_ptr<shared::net::Transport> transport) {
  shared::net::HttpRequest handshake{.method = "GET", .target = "/acp", .path = "/acp"};
  handshake.headers.add("Host", "h");
  handshake.headers.add("Connection", "Upgrade");
  handshake.headers.add("Upgrade", "websocket");
  handshake.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  handshake.headers.add("Sec-WebSocket-Version", "13");
  const shared::net::WebSocketLimits limits{.maxMessageBytes = 1 << 16,
                                            .maxQueuedBytes = 1 << 16,
                                            .messageTimeout = std::chrono::seconds(2),
                                            .pingAfter = std::chrono::seconds(2)};
  auto socket = co_await shared::net::acceptWebSocket(transport, handshake, limits);
  if (!socket) co_return;
  for (int messages = 0; messages < 1000; ++messages) {
    auto message = co_await (*socket)->readMessage(std::chrono::seconds(5));
    if (!message) break;
    (*socket)->send(std::move(*message));
  }
  (*socket)->abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  asio::io_context io;
  const asio::any_io_executor strand = asio::make_strand(io);
  auto transport = shared::net::Transport::adopt(strand, fds[0], asio::ip::tcp::v4());
  if (!transport) {
    ::close(fds[1]);
    return 0;
  }
  asio::co_spawn(strand, serve(std::move(*transport)), asio::detached);
  std::thread client([&] {
    feed(fds[1], {reinterpret_cast<const char*>(data), size});
    // Reads until the bridge closes, so that its last frames find a reader.
    char drop[65536];
    for (ssize_t got = 1; got != 0;) {
      got = ::recv(fds[1], drop, sizeof drop, 0);
      if (got < 0 && errno != EINTR) break;
    }
  });
  io.run();
  ::shutdown(fds[1], SHUT_RDWR);
  client.join();
  ::close(fds[1]);
  return 0;
}
