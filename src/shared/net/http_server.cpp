/*
 * Binds a listening socket, accepts connections in one coroutine and serves each in another, on
 * the executor picked for it. The server object, the accept loop and the connections share one
 * Listener, so the server may be destroyed while requests still run. Shutdown cancels the accept
 * loop, whose exit stops admission and asks every listed connection to drain; whichever ends last,
 * the loop or a connection, sets the event that shutdown waits for.
 */
#include "shared/net/http_server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

#include "shared/log.h"
#include "shared/net/http_connection.h"
#include "shared/text.h"

namespace quillmesh::shared::net {
namespace {

using asio::ip::tcp;

// The pause after accept() ran out of descriptors or memory, which only time can bring back.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// "host:port", "[v6]:port", or ":port" for every interface.
Result<tcp::endpoint> parseListenAddress(std::string_view address) {
  // The last colon, since an IPv6 host has its own: "[::1]:80" splits into "[::1]" and 80. Without
  // a colon, npos + 1 wraps to 0 and all of "8080" would parse as a port, hence the npos test
  // below.
  const std::size_t colon = address.rfind(':');
  const auto port = parseInteger(address.substr(colon + 1));
  if (colon == std::string_view::npos || !port || *port < 0 || *port > 65535) {
    return fail("the address must be host:port");
  }
  std::string host(address.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

  const addrinfo hints{.ai_flags = AI_PASSIVE, .ai_socktype = SOCK_STREAM};
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                   std::to_string(*port).c_str(), &hints, &found);
  if (status != 0) return fail("{}", ::gai_strerror(status));
  // For a name with both kinds of address, such as localhost, clients expect IPv4.
  const addrinfo* chosen = found;
  while (chosen->ai_family != AF_INET && chosen->ai_next != nullptr) chosen = chosen->ai_next;
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
  ::freeaddrinfo(found);
  return endpoint;
}

Result<tcp::acceptor> bindAcceptor(const asio::any_io_executor& strand, std::string_view address) {
  const Result<tcp::endpoint> endpoint = parseListenAddress(address);
  if (!endpoint) return errorOf(endpoint);
  // Opened by hand so that close-on-exec and non-blocking are set in the same call; the accept
  // loop relies on the latter to stop when no connection waits.
  const int fd =
      ::socket(endpoint->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("{}", std::generic_category().message(errno));

  // Owns the descriptor from here, so the failing return below closes it.
  tcp::acceptor acceptor(strand, endpoint->protocol(), fd);
  ErrorCode error;
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  // Accepted sockets inherit them, which spares each connection four system calls.
  Transport::setOptions(fd);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
  if (error) return fail("{}", error.message());
  return acceptor;
}

// What the accept loop and the connections share; they keep it alive.
struct Listener {
  Runtime& runtime;
  const HttpHandler handler;
  const HttpServerOptions options;
  // Built from options, so it must stay declared after it.
  BodyBudget bodyBudget{options.maxHeldBodyBytes};

  std::mutex mu;
  // Each until it departs; guarded by mu.
  std::list<std::shared_ptr<HttpConnection>> connections;
  bool accepting = true;  // guarded by mu
  Event finished;         // set when nothing is accepted or served any more

  // The caller holds mu. Called by each departure and by the end of accepting, as either may come
  // last.
  void finishIfDone() {
    if (!accepting && connections.empty()) finished.set();
  }
};

// Makes the connection and keeps it among the listener's until it departs; null once the listener
// accepts no more.
std::shared_ptr<HttpConnection> admit(const std::shared_ptr<Listener>& listener,
                                      std::shared_ptr<Transport> transport) {
  // Held until the entry is filled, so the drain at the end of accepting either finds the
  // connection in the list or has already cleared the flag tested here.
  const std::lock_guard lock(listener->mu);
  if (!listener->accepting) return nullptr;
  // The empty entry comes first because the callback needs its position; a list iterator stays
  // valid while other entries come and go.
  const auto entry = listener->connections.insert(listener->connections.end(), nullptr);
  auto departed = [listener, entry] {
    // Declared before the lock and so destroyed after it: if this is the last reference, the
    // connection is destroyed with mu free.
    std::shared_ptr<HttpConnection> leaving;
    const std::lock_guard lock(listener->mu);
    leaving = std::move(*entry);
    listener->connections.erase(entry);
    listener->finishIfDone();
  };
  *entry =
      std::make_shared<HttpConnection>(std::move(transport), listener->handler, listener->options,
                                       listener->bodyBudget, std::move(departed));
  return *entry;
}

// Takes its pointers by value, since the frame outlives the call that spawns it. The connection
// joins the list only once wrapped; if accepting has ended by then, admit refuses it.
awaitable<void> serveWrapped(std::shared_ptr<Listener> listener,
                             std::shared_ptr<Transport> transport) {
  auto wrapped = co_await listener->options.wrap(std::move(transport));
  if (!wrapped) co_return;
  const auto connection = admit(listener, std::move(*wrapped));
  if (!connection) co_return;
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  auto running = connection->run(HttpConnection::Departure(*connection));
  co_await std::move(running);
}

// A plain connection is served by the coroutine of its loop alone.
void serveConnection(const std::shared_ptr<Listener>& listener, const asio::any_io_executor& strand,
                     std::shared_ptr<Transport> transport) {
  if (listener->options.wrap) {
    listener->runtime.spawnOn(strand, "connection", serveWrapped(listener, std::move(transport)));
  } else if (const auto connection = admit(listener, std::move(transport))) {
    listener->runtime.spawnOn(strand, "connection",
                              connection->run(HttpConnection::Departure(*connection)));
  }
}

// Runs until it is cancelled, and then asks every connection to end.
awaitable<void> acceptConnections(std::shared_ptr<Listener> listener, tcp::acceptor acceptor) {
  // Runs on the way out of the endless loop below, which only an exception or the frame's
  // destruction ends.
  const Defer drain([&] {
    ErrorCode ignored;
    acceptor.close(ignored);
    const std::lock_guard lock(listener->mu);
    listener->accepting = false;
    for (const std::shared_ptr<HttpConnection>& served : listener->connections) {
      // Posted because each connection has its own strand, and because post never runs inline: a
      // drain that led to a departure would lock mu, which is held here.
      asio::post(served->strand(), [weak = std::weak_ptr(served)] {
        if (const auto connection = weak.lock()) connection->drain();
      });
    }
    listener->finishIfDone();
  });

  const tcp protocol = acceptor.local_endpoint().protocol();
  bool starved = false;
  for (;;) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
    // Asio's own accept cannot make the descriptor close-on-exec atomically.
    int fd = 0;
    // Takes every waiting connection per wake-up; the non-blocking listener ends the loop with
    // EAGAIN.
    while ((fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                           SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      starved = false;
      const asio::any_io_executor strand = listener->runtime.nextExecutor();
      if (auto transport = Transport::adopt(strand, fd, protocol, Transport::Options::Inherited)) {
        serveConnection(listener, strand, std::move(*transport));
      }
    }
    const int error = errno;
    // Other errors, such as EAGAIN or a connection aborted before it was accepted, only mean
    // waiting again. In a shortage the connection stays queued and the listener readable, so the
    // loop would spin without the pause.
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) continue;
    if (!std::exchange(starved, true)) {
      logf("level=warn component=http event=accept_failed error={}",
           quote(std::generic_category().message(error)));
    }
    co_await sleepFor(kAcceptBackoff);
  }
}

class RunningServer final : public HttpServer {
 public:
  RunningServer(std::shared_ptr<Listener> listener, tcp::acceptor acceptor)
      : listener_(std::move(listener)) {
    // Asks the socket, not the caller's text: for port 0 it gives the port the system picked. Must
    // precede the move of the acceptor.
    const tcp::endpoint bound = acceptor.local_endpoint();
    port_ = bound.port();
    address_ = Endpoint{.host = bound.address().to_string(), .port = port_}.hostPort();
    // Copied first, as the arguments below are evaluated in no fixed order and one of them moves
    // the acceptor.
    const asio::any_io_executor strand = acceptor.get_executor();
    accepting_ = listener_->runtime.spawnOn(strand, "accept",
                                            acceptConnections(listener_, std::move(acceptor)));
  }
  ~RunningServer() override { accepting_.cancel(); }

  const std::string& address() const override { return address_; }
  std::uint16_t port() const override { return port_; }
  std::size_t heldBodyBytes() const override { return listener_->bodyBudget.held(); }

  awaitable<void> shutdown() override {
    accepting_.cancel();
    co_await listener_->finished.wait();
  }

 private:
  const std::shared_ptr<Listener> listener_;
  std::string address_;
  std::uint16_t port_ = 0;
  TaskHandle accepting_;
};

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::listen(Runtime& runtime, std::string_view address,
                                                       HttpHandler handler,
                                                       HttpServerOptions options) {
  Result<tcp::acceptor> acceptor = bindAcceptor(runtime.nextExecutor(), trimView(address));
  if (!acceptor) return fail("listen on {}: {}", address, acceptor.error().message);
  return std::make_unique<RunningServer>(
      std::make_shared<Listener>(runtime, std::move(handler), std::move(options)),
      std::move(*acceptor));
}

}  // namespace quillmesh::shared::net
