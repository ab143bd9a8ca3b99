#include <gmock/gmock.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/fake_http_endpoint.h"
#include "shared/crypto.h"
#include "shared/net/event_stream.h"
#include "shared/net/transport.h"
#include "support/client.h"

namespace quillmesh::test {
namespace {

using namespace shared;
using namespace shared::net;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Echoes bodies and WebSocket messages.
awaitable<void> echo(HttpExchange& exchange) {
  HttpRequest& request = exchange.request();
  if (request.path == "/throw") throw std::runtime_error("boom");
  if (request.path == "/stream") {
    exchange.stream(200)->write(request.body);
  } else if (request.path == "/ws") {
    const auto socket = co_await exchange.upgrade();
    while (socket) {
      auto message = co_await (*socket)->readMessage();
      if (!message) break;
      if (*message == "bye") (*socket)->close(4001, "asked to");
      (*socket)->send(std::move(*message));
    }
  } else {
    exchange.respond(request.bodyUnreadable ? 413 : 200, request.path + ":" + request.body);
  }
}

// The options of a server that counts the connections it takes in `connections`.
TestServer::Options countingConnections(std::atomic<int>& connections) {
  TestServer::Options options;
  options.http.wrap = [&connections](auto plain) -> awaitable<Result<std::shared_ptr<Transport>>> {
    ++connections;
    co_return plain;
  };
  return options;
}

// The JSON that ends the connection's own refusals.
std::string refusal(int code, std::string_view message) {
  return fmt::format(R"("error":{{"code":{},"message":"{}"}},"id":null,)", code, message) +
         R"("jsonrpc":"2.0","ok":false,"payload":null,"seq":0,"type":"res"})" + "\n";
}

TEST(HttpServer, SpeaksTheOddCornersOfHttp) {
  const TestServer server(echo, {.http = {.maxBodyBytes = 16}});
  const std::string close = "Host: h\r\nConnection: close\r\n";
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + close + "\r\n";
  const std::string malformed = refusal(-32600, "malformed request");
  const struct {
    std::string request, status, ending;
  } cases[] = {
      {"GET /a%20b?x=|{} HTTP/1.1\r\n" + close + "\r\n", "200", "/a b:"},
      {"GET http://h/abs HTTP/1.1\r\n" + close + "\r\n", "200", "/abs:"},
      {"HEAD /x HTTP/1.1\r\n" + close + "\r\n", "200", "Content-Length: 3\r\n\r\n"},
      {"GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\n" + close + "\r\n", "200", "/2:"},
      {"POST /stream HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi", "200", "\r\n\r\nhi"},
      {"GET /10 HTTP/1.0\r\n\r\n", "200", "/10:"},
      {chunked + "1\r\na\r\n1\r\nb\r\n0\r\n\r\n", "200", "/:ab"},
      {chunked + "11\r\n", "413", "/:"},
      {chunked + "zz\r\n", "413", "/:"},
      {chunked + "1;" + std::string(200'000, 'x'), "413", "/:"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", "413", "/:"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "400",
       refusal(-32600, "malformed request: chunked must be the last transfer coding")},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501",
       refusal(-32600, R"(unsupported transfer coding \"gzip\")")},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "501", refusal(-32600, R"(unsupported transfer coding \"x\")")},
      {"GET / HTTP/1.1\r\n\r\n", "400",
       refusal(-32600, "an HTTP/1.1 request needs exactly one Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400",
       refusal(-32600, "an HTTP/1.1 request needs exactly one Host header")},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400", refusal(-32600, "malformed request target")},
      {"\x16\x03\x01 garbage\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nX: " + std::string(100'000, 'x'), "431",
       refusal(-32600, "request head too large")},
      {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", "500", refusal(-32603, "internal error")},
  };
  for (const auto& [request, status, ending] : cases) {
    SCOPED_TRACE(request.substr(0, 80));
    RawConnection connection(server.port());
    connection.send(request);
    const std::string response = connection.readToEnd();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 " + status));
    EXPECT_THAT(response, EndsWith(ending));
  }

  RawConnection connection(server.port());
  connection.send(
      "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(connection.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("hi");
  connection.readUntil("/:hi");
}

// Fields of one request or response never reach the next one on the same connection, whatever their
// size.
TEST(HttpServer, StartsEachExchangeOfAConnectionAfresh) {
  const TestServer server([](HttpExchange& exchange) -> awaitable<void> {
    std::string names;
    for (const auto [name, value] : exchange.request().headers) names += std::string(name) + ";";
    if (exchange.request().path == "/set") exchange.responseHeaders().add("X-Set", "yes");
    exchange.respond(200, names);
    co_return;
  });
  RawConnection connection(server.port());
  connection.send("GET /set HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n"
                  "GET / HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /set HTTP/1.1\r\nHost: h\r\nX-Large: " + std::string(300, 'l') +
                  "\r\n\r\n"
                  "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string replies = connection.readToEnd();
  std::vector<std::pair<std::string, std::string>> heads;  // and bodies
  for (std::size_t at = replies.find("HTTP/1.1 "); at != std::string::npos;) {
    const std::size_t next = replies.find("HTTP/1.1 ", at + 1);
    const std::string reply = replies.substr(at, next - at);
    const std::size_t end = reply.find("\r\n\r\n");
    heads.emplace_back(reply.substr(0, end), reply.substr(end + 4));
    at = next;
  }
  ASSERT_EQ(heads.size(), 4u) << replies;
  const std::pair<const char*, bool> expected[] = {
      {"Host;X-A;", true}, {"Host;", false}, {"Host;X-Large;", true}, {"Host;Connection;", false}};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_EQ(heads[i].second, expected[i].first);
    EXPECT_EQ(heads[i].first.contains("\r\nX-Set: yes"), expected[i].second) << heads[i].first;
  }
}

TEST(HttpServer, ClosesSlowAndIdleConnections) {
  const TestServer server(echo, {.http = {.readTimeout = 300ms, .idleTimeout = 20ms}});
  for (const char* request :
       {"", "GET / HT", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab",
        "GET / HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    RawConnection connection(server.port());
    connection.send(request);
    EXPECT_NO_THROW(connection.readToEnd()) << request;
  }
}

TEST(HttpServer, DisconnectsAClientThatStopsReading) {
  Recorder<ResponseStream::Status> outcome;
  const auto flood = [&](HttpExchange& exchange) -> awaitable<void> {
    const auto stream = exchange.stream(200);
    const std::string piece(256 << 10, 'x');
    auto status = ResponseStream::Status::Queued;
    while ((status = stream->write(piece)) == ResponseStream::Status::Queued) co_await sleepFor(0s);
    outcome.add(status);
  };
  const TestServer server(flood, {.http = {.maxQueuedBytes = 1 << 20}});
  RawConnection connection(server.port());
  connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(outcome.await(1)[0], ResponseStream::Status::WriteFailed);
}

TEST(HttpServer, StreamsABodyOfDeclaredLength) {
  Recorder<ResponseStream::Status> overrun;
  const auto serve = [&](HttpExchange& exchange) -> awaitable<void> {
    const std::string& path = exchange.request().path;
    const auto stream = exchange.stream(200, 10);
    if (path == "/whole") co_await writeInPieces(*stream, "0123456789");
    if (path == "/short") stream->write("01234");
    if (path == "/long") overrun.add(stream->write("0123456789+"));
  };
  const TestServer server(serve);

  RawConnection connection(server.port());
  connection.send("GET /whole HTTP/1.1\r\nHost: h\r\n\r\nHEAD /whole HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(connection.readUntil("0123456789"), HasSubstr("\r\nContent-Length: 10\r\n"));
  EXPECT_THAT(connection.readUntil("\r\n\r\n"), HasSubstr("\r\nContent-Length: 10\r\n"));
  connection.send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(connection.readToEnd(), EndsWith("\r\n\r\n01234"));

  RawConnection longer(server.port());
  longer.send("GET /long HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NO_THROW(longer.readToEnd());
  EXPECT_EQ(overrun.await(1)[0], ResponseStream::Status::WriteFailed);
}

TEST(HttpServer, BoundsTheEndOfAResponseByTimeAlone) {
  Recorder<bool> flushed;
  const auto answer = [&](HttpExchange& exchange) -> awaitable<void> {
    const auto stream = exchange.stream(200);
    for (const std::size_t size : {32UZ << 20, 3UZ}) {
      EXPECT_EQ(stream->writeFinal(std::string(size, 'x')), ResponseStream::Status::Queued);
    }
    flushed.add(co_await stream->flush());
  };
  const TestServer server(answer, {.http = {.maxQueuedBytes = 1 << 20, .stallTimeout = 50ms}});
  RawConnection connection(server.port());
  connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(flushed.await(1)[0]);
}

TEST(EventStream, ALateEventNeverReachesTheNextResponse) {
  const LogCapture log;
  std::shared_ptr<ResponseStream> response;
  std::shared_ptr<safeSSEStream> events;
  const auto serve = [&](HttpExchange& exchange) -> awaitable<void> {
    const auto current = exchange.stream(200);
    if (events) {
      EXPECT_FALSE(events->write("late"));
      EXPECT_EQ(response->write("late"), ResponseStream::Status::Ended);
    }
    events = std::make_shared<safeSSEStream>(response = current, safeSSEStreamMeta());
    events->done();
    co_return;
  };
  const TestServer server(serve);
  RawConnection connection(server.port());
  for (int i = 0; i < 2; ++i) {
    connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THAT(connection.readUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(connection.readUntil("0\r\n\r\n"), "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n");
  }
  EXPECT_THAT(log.matching(""), testing::IsEmpty());
  // They must not outlive the server's runtime.
  events.reset();
  response.reset();
}

class Outbound : public testing::TestWithParam<bool> {
 protected:
  ~Outbound() override { runtime.stop(); }

  Result<ClientResponse> post(std::string url, std::string body = "", std::size_t cap = 8 << 20) {
    return runtime.blockOn(http.send({.url = std::move(url), .body = std::move(body)}, cap));
  }
  std::shared_ptr<WebSocket> dial(WebSocketLimits limits = {}) {
    return must(runtime.blockOn(dialWebSocket(dialer, server.wsUrl("/ws"), {.limits = limits})));
  }

  TestServer server{echo, {.tls = GetParam()}};
  Runtime runtime{2};
  Dialer dialer{runtime, Env({{"SSL_CERT_FILE", testCaFile()}})};
  HttpClient http{dialer, kPatience};
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Outbound, testing::Bool());

TEST_P(Outbound, CarriesLargeBodiesAndCapsThem) {
  const std::string body(5 << 20, 'x');
  EXPECT_TRUE(must(post(server.url("/a"), body)).body == "/a:" + body);
  EXPECT_TRUE(must(post(server.url("/stream"), body)).body == body);
  EXPECT_EQ(post(server.url("/a"), body, 10).error().message, "response body exceeds 10 bytes");
  EXPECT_EQ(must(post(server.url("/b"), "again")).body, "/b:again");
}

TEST_P(Outbound, WebSocketKeepsOrderAndReportsTheClose) {
  const auto socket = dial();
  const std::vector<std::string> messages = {"a", std::string(3 << 20, 'b'), "", "c"};
  for (const std::string& message : messages) must(socket->send(message));
  for (const std::string& message : messages) {
    EXPECT_TRUE(must(runtime.blockOn(socket->readMessage(kPatience))) == message);
  }
  must(socket->send("bye"));
  EXPECT_EQ(runtime.blockOn(socket->readMessage(kPatience)).error().message,
            "websocket: close 4001: asked to");
  EXPECT_FALSE(socket->send("late"));
}

// Sends on the socket's own thread, and yields to it once before taking the last message back:
// then the one before that has been kept to leave with it, and must still leave alone. Each round
// starts with nothing queued.
awaitable<std::shared_ptr<WebSocket>> sendAndWithdraw(const Dialer& dialer, std::string url,
                                                      std::vector<std::string>& expected) {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  WebSocketDialOptions options;
  auto dialed = co_await dialWebSocket(dialer, std::move(url), std::move(options));
  const std::shared_ptr<WebSocket> socket = must(std::move(dialed));
  for (int n = 0; n < 100; ++n) {
    for (const char* text : {"first", "kept"}) {
      expected.push_back(fmt::format("{}-{}", text, n));
      must(socket->send(expected.back()));
    }
    const std::string withdrawn = fmt::format("withdrawn-{}", n);
    const std::uint64_t number = must(socket->sendWithdrawable(withdrawn));
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    if (!socket->withdraw(number)) expected.push_back(withdrawn);
    const Result<> written = co_await socket->flush();
    must(written);
  }
  co_return socket;
}

// Messages sent while one is being written leave together; one taken back never leaves.
TEST_P(Outbound, WebSocketNeverSendsAWithdrawnMessage) {
  std::vector<std::string> expected;
  const auto socket = runtime.blockOn(sendAndWithdraw(dialer, server.wsUrl("/ws"), expected));
  expected.emplace_back("end");
  must(socket->send("end"));
  std::vector<std::string> echoed;
  while (echoed.empty() || echoed.back() != "end") {
    echoed.push_back(must(runtime.blockOn(socket->readMessage(kPatience))));
  }
  EXPECT_EQ(echoed, expected);
  must(runtime.blockOn(socket->flush()));
}

TEST_P(Outbound, WebSocketReadsAreBounded) {
  EXPECT_EQ(runtime.blockOn(dial()->readMessage(5ms)).error().message, kDeadlineExceeded);
  EXPECT_FALSE(runtime.blockOn(withTimeout(dial()->readMessage(), 5ms)));

  const auto socket = dial({.maxMessageBytes = 4});
  must(socket->send("12345"));
  EXPECT_EQ(runtime.blockOn(socket->readMessage(kPatience)).error().message,
            "websocket: read limit exceeded");
  EXPECT_EQ(runtime.blockOn(dialWebSocket(dialer, server.wsUrl("/no"), {})).error().message,
            "websocket: bad handshake (status 200)");
}

TEST(HttpClient, ReusesConnectionsAndDropsClosedOnes) {
  std::atomic<int> connections = 0;
  TestServer::Options options = countingConnections(connections);
  std::optional<TestServer> server(std::in_place, echo, options);
  Client client(server->url());
  for (int i = 0; i < 3; ++i) client.request("GET", "/");
  EXPECT_EQ(connections, 1);

  options.address = fmt::format("127.0.0.1:{}", server->port());
  server.emplace(echo, options);
  EXPECT_EQ(client.request("GET", "/").status, 200);
}

int loopbackSocket(int flags) { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0); }

// A listening socket on an ephemeral loopback port, which `address` is given.
int listenOnLoopback(int backlog, sockaddr_in& address) {
  const int listener = loopbackSocket(0);
  address = {.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof address;
  if (::bind(listener, generic, size) != 0 || ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, generic, &size) != 0) {
    ::close(listener);
    throw std::runtime_error("cannot listen");
  }
  return listener;
}

// A loopback listener whose queue is full, so that the handshake of a further connection waits
// for room, as one with a distant host waits for the network.
class FullListener {
 public:
  FullListener() {
    sockaddr_in address{};
    listener_ = listenOnLoopback(0, address);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    const socklen_t size = sizeof address;
    port_ = ntohs(address.sin_port);
    for (;;) {
      if (fds_.size() > 64) throw std::runtime_error("the listen queue never fills");
      const int fd = loopbackSocket(SOCK_NONBLOCK);
      fds_.push_back(fd);
      ::connect(fd, generic, size);
      pollfd state{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&state, 1, 0) == 0) break;
    }
  }
  ~FullListener() {
    for (const int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fds_;  // queued, and the last one waiting for room
};

// Reads what follows on `transport` into `outcome`: the bytes, or the failure.
awaitable<void> readFollowing(std::shared_ptr<Transport> transport, LookAhead& looks,
                              std::promise<std::string>& outcome) {
  std::array<char, 16> buffer{};
  const IoResult read = co_await transport->readFollowing(asio::buffer(buffer), looks);
  outcome.set_value(read.error ? "failed: " + read.error.message()
                               : std::string(buffer.data(), read.bytes));
}

// A transport on one end of a loopback connection, and the other end's blocking descriptor.
struct AdoptedPair {
  Result<std::shared_ptr<Transport>> transport;
  int theirs;
};
AdoptedPair adoptedPair(const asio::any_io_executor& thread) {
  sockaddr_in address{};
  const int listener = listenOnLoopback(1, address);
  const int ours = loopbackSocket(0);
  if (::connect(ours, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
  const int theirs = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  // adopt() takes a descriptor as the dialer makes it: non-blocking.
  ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  return {Transport::adopt(thread, ours, asio::ip::tcp::v4()), theirs};
}

// Ends `theirs` with a reset in place of an orderly end.
void resetOnClose(int theirs) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(theirs, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Whether a thread looks for the peer's bytes first or waits for them at once, the read gives what
// a plain read would, a reset included, which the kernel tells only once.
TEST(Transport, ReadsWhatFollowsAsAReadWould) {
  enum class Peer { HasSent, SendsLater, Ends, Resets };
  const std::string failed = "failed: ";
  const struct {
    Peer peer;
    std::string outcome;
  } cases[] = {{Peer::HasSent, "abc"},
               {Peer::SendsLater, "abc"},
               {Peer::Ends, failed + ErrorCode(asio::error::eof).message()},
               {Peer::Resets, failed + ErrorCode(asio::error::connection_reset).message()}};
  Runtime runtime(1);
  const asio::any_io_executor thread = runtime.ioExecutors().front();
  for (const bool looksFirst : {false, true}) {
    for (const auto& [peer, outcome] : cases) {
      SCOPED_TRACE(fmt::format("looks first: {}, peer {}", looksFirst, static_cast<int>(peer)));
      auto [transport, theirs] = adoptedPair(thread);
      ASSERT_TRUE(transport);
      if (peer == Peer::HasSent) {
        ASSERT_EQ(::send(theirs, "abc", 3, 0), 3);
      }
      if (peer == Peer::Resets) resetOnClose(theirs);
      if (peer == Peer::Ends || peer == Peer::Resets) ::close(theirs);

      LookAhead looks;
      if (looksFirst) looks.record(true);
      ASSERT_EQ(looks.worthLooking(), looksFirst);
      std::promise<std::string> read;
      runtime.spawnOn(thread, "read", readFollowing(*transport, looks, read));
      if (peer == Peer::SendsLater) {
        ASSERT_EQ(::send(theirs, "abc", 3, 0), 3);
      }
      auto found = read.get_future();
      ASSERT_EQ(found.wait_for(kPatience), std::future_status::ready);
      EXPECT_EQ(found.get(), outcome);
      if (peer == Peer::HasSent || peer == Peer::SendsLater) ::close(theirs);
    }
  }
  runtime.stop();
}

// How the bytes that follow are looked for first, and whether they are then waited for before the
// read.
enum class Look { Read, Peek };
struct LookThenRead {
  Look look;
  bool waitsFirst;
};

// Looks on `transport`, has the peer act, lets the event loop see what that did when `loopTurns`,
// then reads into `outcome`: the bytes, or the failure.
awaitable<void> readAfterALook(std::shared_ptr<Transport> transport, LookThenRead how,
                               std::function<void()> peerActs, bool loopTurns,
                               std::promise<std::string>& outcome) {
  std::array<char, 16> buffer{};
  if (how.look == Look::Peek) {
    transport->peek();
  } else if (transport->tryRead(asio::buffer(buffer)).error != asio::error::would_block) {
    outcome.set_value("the look found bytes");
    co_return;
  }
  peerActs();
  if (loopTurns) {
    // A timer is told due after the readiness that the same turn of the loop finds.
    asio::steady_timer turn(transport->strand(), SteadyTime::min());
    co_await turn.async_wait(asio::use_awaitable);
  }
  if (how.waitsFirst) {
    auto waiting = transport->waitReadable();
    co_await std::move(waiting);
  }
  const IoResult read = co_await transport->readSome(asio::buffer(buffer));
  outcome.set_value(read.error ? "failed: " + read.error.message()
                               : std::string(buffer.data(), read.bytes));
}

// A look or a peek that finds nothing lets the wait or read after it wait without a call of its
// own. Bytes, an end or a reset that come after it still end that wait and read: before the event
// loop has seen them, after it has, and once they wait. A peek that finds bytes leaves them to be
// read.
TEST(Transport, ReadsWhatComesAfterALookThatFoundNothing) {
  enum class Peer { Sends, Ends, Resets };
  enum class When { BeforeTheLook, BeforeTheLoopSeesIt, AfterTheLoopHasSeenIt, AsTheReadBegins };
  const std::string failed = "failed: ";
  const struct {
    Peer peer;
    When when;
    std::string outcome;
  } cases[] = {
      {Peer::Sends, When::BeforeTheLook, "abc"},
      {Peer::Sends, When::BeforeTheLoopSeesIt, "abc"},
      {Peer::Sends, When::AfterTheLoopHasSeenIt, "abc"},
      {Peer::Sends, When::AsTheReadBegins, "abc"},
      {Peer::Ends, When::AfterTheLoopHasSeenIt, failed + ErrorCode(asio::error::eof).message()},
      {Peer::Resets, When::AfterTheLoopHasSeenIt,
       failed + ErrorCode(asio::error::connection_reset).message()},
  };
  Runtime runtime(1);
  const asio::any_io_executor thread = runtime.ioExecutors().front();
  for (const LookThenRead how : {LookThenRead{Look::Read, false}, LookThenRead{Look::Read, true},
                                 LookThenRead{Look::Peek, false}, LookThenRead{Look::Peek, true}}) {
    for (const auto& [peer, when, outcome] : cases) {
      // A look that reads takes what came before it, as ReadsWhatFollowsAsAReadWould shows.
      if (how.look == Look::Read && when == When::BeforeTheLook) continue;
      SCOPED_TRACE(fmt::format("peeks: {}, waits first: {}, peer {}, when {}",
                               how.look == Look::Peek, how.waitsFirst, static_cast<int>(peer),
                               static_cast<int>(when)));
      auto [transport, theirs] = adoptedPair(thread);
      ASSERT_TRUE(transport);
      const auto act = [peer, theirs] {
        if (peer == Peer::Sends) {
          ::send(theirs, "abc", 3, 0);
          return;
        }
        if (peer == Peer::Resets) resetOnClose(theirs);
        ::close(theirs);
      };
      if (when == When::BeforeTheLook) act();
      std::promise<std::string> read;
      std::promise<void> looked;
      const auto peerActs = [&] {
        if (when == When::AsTheReadBegins) return looked.set_value();
        if (when != When::BeforeTheLook) act();
      };
      runtime.spawnOn(thread, "read",
                      readAfterALook(*transport, how, peerActs,
                                     when == When::AfterTheLoopHasSeenIt, read));
      if (when == When::AsTheReadBegins) {
        ASSERT_EQ(looked.get_future().wait_for(kPatience), std::future_status::ready);
        act();
      }
      auto found = read.get_future();
      ASSERT_EQ(found.wait_for(kPatience), std::future_status::ready);
      EXPECT_EQ(found.get(), outcome);
      if (peer == Peer::Sends) ::close(theirs);
    }
  }
  runtime.stop();
}

// Runs `step` on `thread` and gives what it returns.
template <typename Step>
auto onThread(const asio::any_io_executor& thread, Step step) {
  using Value = std::invoke_result_t<Step&>;
  std::promise<Value> done;
  asio::post(thread, [&] {
    if constexpr (std::is_void_v<Value>) {
      step();
      done.set_value();
    } else {
      done.set_value(step());
    }
  });
  return done.get_future().get();
}

// A transport under a watchdog, with a read in progress that a cut ends.
struct Watched {
  std::shared_ptr<Transport> transport;
  int theirs = -1;
  std::unique_ptr<Watchdog> watchdog;
  std::array<char, 8> buffer{};
  std::atomic<bool> readEnded = false;

  void read() {
    transport->asyncReadSome(asio::buffer(buffer),
                             [this](ErrorCode, std::size_t) { readEnded = true; });
  }
};

// The watchdogs of a thread share its timer: each deadline cuts its own transport once it passes,
// whether it was moved out, brought in or set again, and one cleared or stopped cuts nothing.
TEST(Watchdog, CutsEachTransportAtItsOwnDeadline) {
  constexpr Duration kClear = Duration::max();
  using Expiry = Watchdog::Expiry;
  const struct {
    const char* name;
    std::vector<Duration> deadlines;  // from now, set one after the other; kClear clears it
    bool stops;
    Expiry action;
    bool cut;
  } cases[] = {
      {"set", {30ms}, false, Expiry::Close, true},
      {"moved out", {10ms, 60ms}, false, Expiry::Close, true},
      {"brought in", {1h, 40ms}, false, Expiry::Close, true},
      {"cleared", {10ms, kClear}, false, Expiry::Close, false},
      {"cleared, then set again", {10ms, kClear, 50ms}, false, Expiry::Close, true},
      {"stopped", {10ms}, true, Expiry::Close, false},
      {"far off", {1h}, false, Expiry::Close, false},
      {"cancelling", {20ms}, false, Expiry::Cancel, true},
  };
  Runtime runtime(1);
  const asio::any_io_executor thread = runtime.ioExecutors().front();
  std::vector<std::unique_ptr<Watched>> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto [transport, theirs] = adoptedPair(thread);
    ASSERT_TRUE(transport);
    all.push_back(std::make_unique<Watched>());
    all.back()->transport = std::move(*transport);
    all.back()->theirs = theirs;
  }
  onThread(thread, [&] {
    for (std::size_t i = 0; i < all.size(); ++i) {
      Watched& watched = *all[i];
      watched.watchdog = std::make_unique<Watchdog>(watched.transport);
      watched.watchdog->onExpiry(cases[i].action);
      for (const Duration deadline : cases[i].deadlines) {
        watched.watchdog->expireAt(deadline == kClear ? SteadyTime::max() : deadlineAfter(deadline));
      }
      if (cases[i].stops) watched.watchdog->stop();
      watched.read();
    }
  });
  // Deadlines are looked at in their order, so once the last cut has come every one before it has
  // passed.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (cases[i].cut) {
      EXPECT_TRUE(waitFor([&] { return all[i]->readEnded.load(); })) << cases[i].name;
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Watched& watched = *all[i];
    const auto [open, expired, explained] = onThread(thread, [&] {
      return std::tuple(watched.transport->socket().is_open(), watched.watchdog->expired(),
                        watched.watchdog->explain(asio::error::operation_aborted));
    });
    EXPECT_EQ(watched.readEnded, cases[i].cut);
    EXPECT_EQ(expired, cases[i].cut);
    EXPECT_EQ(open, !cases[i].cut || cases[i].action == Expiry::Cancel);
    if (cases[i].cut) {
      EXPECT_EQ(explained, kDeadlineExceeded);
    }
  }
  onThread(thread, [&] {
    for (const auto& watched : all) {
      watched->watchdog.reset();
      watched->transport->close();
    }
  });
  runtime.stop();
  for (const auto& watched : all) ::close(watched->theirs);
}

// A deadline is kept by the thread that runs the transport's strand when it is set: a transport
// handed to another thread is cut there, though its first thread is held up.
TEST(Watchdog, KeepsADeadlineWithTheThreadItsTransportWentTo) {
  Runtime runtime(2);
  const asio::any_io_executor first = runtime.ioExecutors()[0];
  const asio::any_io_executor second = runtime.ioExecutors()[1];
  auto [transport, theirs] = adoptedPair(first);
  ASSERT_TRUE(transport);
  Watched watched{.transport = std::move(*transport), .theirs = theirs};
  // A first deadline passes on the first thread, cancelling nothing.
  onThread(first, [&] {
    watched.watchdog = std::make_unique<Watchdog>(watched.transport);
    watched.watchdog->onExpiry(Watchdog::Expiry::Cancel);
    watched.watchdog->expireAfter(1ms);
  });
  ASSERT_TRUE(waitFor([&] { return onThread(first, [&] { return watched.watchdog->expired(); }); }));

  std::promise<void> release;
  asio::post(first, [held = release.get_future()] { held.wait(); });
  onThread(second, [&] {
    watched.transport->moveTo(second);
    watched.watchdog->onExpiry(Watchdog::Expiry::Close);
    watched.watchdog->expireAfter(20ms);
  });
  pollfd end{.fd = theirs, .events = POLLIN, .revents = 0};
  const int seen = ::poll(&end, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count()));
  char byte = 0;
  const ssize_t read = seen == 1 ? ::recv(theirs, &byte, 1, 0) : -1;
  release.set_value();
  EXPECT_EQ(read, 0) << "the peer saw no end";
  onThread(second, [&] { watched.watchdog.reset(); });
  runtime.stop();
  ::close(theirs);
}

// One WebSocket connection's server on a bare socket: it answers the client's close frame and then
// ends the TCP connection at once, as the real agents do, or leaves it open, as no server should.
class BareWebSocketServer {
 public:
  enum class AfterClose { Ends, StaysOpen };

  explicit BareWebSocketServer(AfterClose after) {
    sockaddr_in address{};
    listener_ = listenOnLoopback(1, address);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, after] {
      try {
        serve(after);
      } catch (const std::exception& e) {
        events.add(fmt::format("failed: {}", e.what()));
      }
    });
  }
  ~BareWebSocketServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/acp", port_); }
  std::uint16_t port() const { return port_; }
  std::uint16_t clientPort() const { return clientPort_; }

  // "close <code>" when the client's close frame has come, "end" once the client has ended the
  // TCP connection.
  Recorder<std::string> events;

 private:
  void serve(AfterClose after) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    RawConnection client(RawConnection::Connected{fd});
    clientPort_ = client.peerPort();
    const std::string head = client.readUntil("\r\n\r\n");
    const std::size_t key = head.find("Sec-WebSocket-Key: ") + 19;
    client.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(head.substr(key, head.find('\r', key) - key)) + "\r\n\r\n");
    // A client's close frame is masked and carries a code, and perhaps a reason.
    const std::string start = client.read(2);
    if (start[0] != '\x88') throw std::runtime_error("not a close frame");
    const std::string mask = client.read(4);
    std::string payload = client.read(start[1] & 0x7f);
    if (payload.size() < 2) throw std::runtime_error("a close frame without a code");
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    events.add(fmt::format("close {}", (std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1])));
    client.send("\x88\x02" + payload.substr(0, 2));
    if (after == AfterClose::Ends) client.endSending();
    client.readToEnd();
    events.add("end");
  }

  static std::string acceptKey(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint16_t> clientPort_ = 0;
  std::thread thread_;
};

// Whether the loopback connection from port `from` to port `to` waits in TIME_WAIT on this machine.
bool inTimeWait(std::uint16_t from, std::uint16_t to) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const auto port = [](const std::string& address) {
    return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "06" && port(local) == from && port(remote) == to) return true;
  }
  return false;
}

// A client that closes lets the server end the TCP connection, so that the server, and not the
// client's ephemeral port, holds the TIME_WAIT; a server that never ends it is left at the close's
// bound, or when the runtime stops. The client's user never waits for any of it.
TEST(WebSocketClient, LetsTheServerEndTheConnectionAfterAClose) {
  using AfterClose = BareWebSocketServer::AfterClose;
  const struct {
    AfterClose after;
    Duration bound;
    bool stop;
  } cases[] = {
      {AfterClose::Ends, std::chrono::hours(1), false},
      {AfterClose::StaysOpen, 20ms, false},
      {AfterClose::StaysOpen, std::chrono::hours(1), true},
  };
  for (const auto& [after, bound, stop] : cases) {
    SCOPED_TRACE(
        fmt::format("{} server, stop: {}", after == AfterClose::Ends ? "ending" : "open", stop));
    const BareWebSocketServer server(after);
    auto runtime = std::make_unique<Runtime>(1);
    auto dialer = std::make_unique<Dialer>(*runtime, Env(Env::Map{}));
    WebSocketDialOptions options{.limits = {.closeTimeout = bound}};
    auto socket = must(runtime->blockOn(dialWebSocket(*dialer, server.url(), options)));
    socket->close(1000);
    socket.reset();
    EXPECT_EQ(server.events.await(1)[0], "close 1000");
    if (stop) {
      auto stopped = std::async(std::launch::async, [&] { runtime->stop(); });
      ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
      dialer.reset();
      runtime.reset();
    }
    EXPECT_EQ(server.events.await(2)[1], "end");
    if (after == AfterClose::Ends) {
      EXPECT_TRUE(waitFor([&] { return inTimeWait(server.port(), server.clientPort()); }));
      EXPECT_FALSE(inTimeWait(server.clientPort(), server.port()));
    }
    if (runtime) runtime->stop();
  }
}

TEST(HttpClient, FailsClearly) {
  FakeHttpEndpoint silent;
  silent.answer({.stall = true});
  const FakeHttpEndpoint secure({.tls = true});
  Runtime runtime(1);
  const auto failure = [&](std::string url, Env::Map env = {}, Duration limit = kPatience) {
    const Dialer dialer(runtime, Env(std::move(env)));
    const auto response = runtime.blockOn(HttpClient(dialer, limit).send({.url = std::move(url)}));
    return response ? "no failure" : response.error().message;
  };

  EXPECT_EQ(failure(silent.url(), {}, 20ms), kDeadlineExceeded);
  const FullListener full;
  EXPECT_EQ(failure(full.url(), {}, 20ms), kDeadlineExceeded);
  EXPECT_THAT(failure(fmt::format("http://127.0.0.1:{}", refusedPort())), HasSubstr("refused"));
  EXPECT_THAT(failure("file:///etc/passwd"), HasSubstr("unsupported protocol scheme"));
  EXPECT_THAT(failure("http://127.0.0.1:65617"), HasSubstr("invalid port"));
  EXPECT_THAT(failure("http://a%0d%0ab/"), HasSubstr("host"));
  EXPECT_THAT(failure(secure.url()), HasSubstr("failed to verify certificate"));
  const std::string byAddress = secure.url().replace(8, 9, "127.0.0.1");
  EXPECT_THAT(failure(byAddress, {{"SSL_CERT_FILE", testCaFile()}}), HasSubstr("mismatch"));
}

// What readArrived() makes of an answer that came whole, within `limit`.
awaitable<std::string> arrivedBody(const HttpClient& client, std::string url, std::size_t limit) {
  ClientRequest request{.url = std::move(url)};
  const auto reader = co_await client.open(std::move(request));
  if (!reader) co_return "open: " + reader.error().message;
  const std::optional<Result<std::string>> body = (*reader)->readArrived(limit);
  if (!body) co_return "not yet whole";
  co_return *body ? **body : body->error().message;
}

TEST(HttpClient, HandsOverAnAnswerThatCameWithItsHeadAtOnce) {
  FakeHttpEndpoint agent;
  agent.answer({.body = "0123456789abcdef"});
  Runtime runtime(1);
  const Dialer dialer(runtime, Env(Env::Map{}));
  const HttpClient client(dialer, kPatience);
  EXPECT_EQ(runtime.blockOn(arrivedBody(client, agent.url(), 16)), "0123456789abcdef");
  EXPECT_EQ(runtime.blockOn(arrivedBody(client, agent.url(), 15)),
            "response body exceeds 15 bytes");
}

// Sends a request and gives its failure, if any.
awaitable<void> sendInto(const HttpClient& client, std::string url,
                         std::promise<std::string>& failure) {
  ClientRequest request{.url = std::move(url)};
  const auto response = co_await client.send(std::move(request));
  failure.set_value(response ? "no failure" : response.error().message);
}

TEST(HttpClient, EndsEachRequestAtItsOwnDeadline) {
  FakeHttpEndpoint silent;
  silent.answer({.stall = true});
  Runtime runtime(1);
  const Dialer dialer(runtime, Env(Env::Map{}));
  const HttpClient patient(dialer, std::chrono::hours(1));
  const HttpClient hasty(dialer, 20ms);
  // On one thread, the later request with the earlier deadline.
  std::promise<std::string> patientFailure;
  std::promise<std::string> hastyFailure;
  runtime.spawn("patient", sendInto(patient, silent.url(), patientFailure));
  runtime.spawn("hasty", sendInto(hasty, silent.url(), hastyFailure));
  auto hastyOutcome = hastyFailure.get_future();
  ASSERT_EQ(hastyOutcome.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(hastyOutcome.get(), kDeadlineExceeded);
  EXPECT_NE(patientFailure.get_future().wait_for(0s), std::future_status::ready);
  runtime.stop();
}

// Each I/O thread keeps its own idle connections; a thread that has none takes another's.
// Sends a request and gives the answer's status and body, or the failure.
awaitable<void> answerInto(const HttpClient& client, ClientRequest request,
                           std::promise<std::string>& answer) {
  const auto response = co_await client.send(std::move(request));
  answer.set_value(response ? fmt::format("{} {}", response->status, response->body)
                            : "failed: " + response.error().message);
}

// The bytes that this process's socket on local `port` has received and not yet read; -1 when it
// has no such socket.
int unreadOnPort(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int unread = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
        ::ioctl(fd, FIONREAD, &unread) == 0) {
      return unread;
    }
  }
  return -1;
}

// An answer whose head or body comes in pieces after the client has begun to wait, or ends before
// it is whole, is read as one that comes at once. Each piece is sent once the client has read the
// one before.
TEST(HttpClient, ReadsAnAnswerThatComesInPieces) {
  const struct {
    std::vector<std::string> pieces;  // then the connection ends
    std::string answer;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 2\r\n\r\nhi"}, "200 hi"},
      {{"HTTP/1.1 200 OK\r\nConnection: close\r\n", "X: y\r\n\r\nto the end"}, "200 to the end"},
      {{"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
       "200 hi"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhi", "ho"}, "200 hiho"},
      {{"HTTP/1.1 200 OK\r\nContent-Le"}, "failed: unexpected EOF"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhi"}, "failed: unexpected EOF"},
      {{"HTTP/1.1 2000 OK\r\n", "\r\n"}, "failed: bad status"},
      {{}, "failed: unexpected EOF"},
  };
  Runtime runtime(1);
  const Dialer dialer(runtime, Env(Env::Map{}));
  const HttpClient client(dialer, kPatience);
  for (const auto& [pieces, answer] : cases) {
    SCOPED_TRACE(pieces.empty() ? "nothing" : pieces.front());
    sockaddr_in address{};
    const int listener = listenOnLoopback(1, address);
    std::promise<std::string> outcome;
    runtime.spawn("answer",
                  answerInto(client,
                             {.method = "GET",
                              .url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port))},
                             outcome));
    {
      RawConnection agent(
          RawConnection::Connected{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)});
      agent.readUntil("\r\n\r\n");
      for (const std::string& piece : pieces) {
        agent.send(piece);
        ASSERT_TRUE(waitFor([&] { return unreadOnPort(agent.peerPort()) <= 0; }));
      }
    }
    ::close(listener);
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), answer);
  }
}

// A pooled connection whose peer ended it or sent a byte nobody asked for, with its answer or once
// the pool held it, never carries the next request, since a POST is not sent again: that goes out
// on a new connection, from the thread whose event loop the socket reports to and from another.
TEST(HttpClient, NeverSendsOnAConnectionItsPeerEnded) {
  enum class Peer { KeepsIt, Closes, Resets, SendsAByte };
  const struct {
    Peer peer;
    bool withTheAnswer;  // else once the client has the answer and the pool the connection
  } cases[] = {
      {Peer::KeepsIt, false},    {Peer::Closes, true},  {Peer::Resets, true},
      {Peer::SendsAByte, true},  {Peer::Closes, false}, {Peer::Resets, false},
      {Peer::SendsAByte, false},
  };
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Runtime runtime(2);
  const std::vector<asio::any_io_executor> threads = runtime.ioExecutors();
  const Dialer dialer(runtime, Env(Env::Map{}));
  for (const bool otherThread : {false, true}) {
    for (const auto& [peer, withTheAnswer] : cases) {
      SCOPED_TRACE(fmt::format("peer {}, with the answer: {}, other thread: {}",
                               static_cast<int>(peer), withTheAnswer, otherThread));
      const HttpClient client(dialer, kPatience);  // with a pool of its own
      sockaddr_in address{};
      const int listener = listenOnLoopback(2, address);
      const ClientRequest request{
          .url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port)), .body = "hello"};
      std::list<std::promise<std::string>> outcomes;
      const auto post = [&](const asio::any_io_executor& thread) {
        runtime.spawnOn(thread, "post", answerInto(client, request, outcomes.emplace_back()));
        return outcomes.back().get_future().share();
      };
      const auto accepted = [&] {
        pollfd state{.fd = listener, .events = POLLIN, .revents = 0};
        return ::poll(&state, 1, 0) == 1;
      };
      const auto takeRequest = [](RawConnection& agent) {
        agent.readUntil("\r\n\r\n");
        EXPECT_EQ(agent.read(5), "hello");
      };

      std::shared_future<std::string> first = post(threads[0]);
      const int theirs = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer == Peer::Resets) resetOnClose(theirs);
      std::optional<RawConnection> agent(std::in_place, RawConnection::Connected{theirs});
      takeRequest(*agent);
      const auto end = [&] {
        if (peer == Peer::SendsAByte) return agent->send("x");
        if (peer != Peer::KeepsIt) agent.reset();
      };
      agent->send(withTheAnswer && peer == Peer::SendsAByte ? answer + "x" : answer);
      if (withTheAnswer && peer != Peer::SendsAByte) end();
      ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
      EXPECT_EQ(first.get(), "200 ok");
      if (!withTheAnswer) end();

      std::shared_future<std::string> second = post(threads[otherThread ? 1 : 0]);
      if (peer == Peer::KeepsIt) {
        takeRequest(*agent);
        agent->send(answer);
      } else {
        ASSERT_TRUE(waitFor(
            [&] { return accepted() || second.wait_for(0s) == std::future_status::ready; }));
        if (!accepted()) {
          ADD_FAILURE() << "the request went out on the old connection: " << second.get();
          ::close(listener);
          continue;
        }
        // The connection with a byte more was closed, not written to.
        if (agent) {
          EXPECT_EQ(agent->readToEnd(), "");
        }
        RawConnection fresh(
            RawConnection::Connected{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)});
        takeRequest(fresh);
        fresh.send(answer);
      }
      ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
      EXPECT_EQ(second.get(), "200 ok");
      ::close(listener);
    }
  }
  runtime.stop();
}

TEST(HttpClient, ReusesAConnectionOfAnotherIoThread) {
  std::atomic<int> connections = 0;
  const TestServer::Options options = countingConnections(connections);
  const TestServer server(echo, options);
  Runtime runtime(2);
  const Dialer dialer(runtime, Env(Env::Map{}));
  const HttpClient client(dialer, kPatience);
  for (const auto& thread : runtime.ioExecutors()) {
    std::promise<std::string> failure;
    runtime.spawnOn(thread, "send", sendInto(client, server.url("/"), failure));
    auto outcome = failure.get_future();
    ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "no failure");
  }
  EXPECT_EQ(connections, 1);
  runtime.stop();
}

TEST(Dialer, TakesOnlyHostsThatAreNamesOrAddresses) {
  for (const char* url : {"ws://127.0.0.1:9/p", "ws://[::1]:9", "http://gw_1.local.:9",
                          "http://4f2ab1c3d5e6:9", "http://a-b.x9:9"}) {
    EXPECT_TRUE(parseEndpoint(url)) << url;
  }
  // Boost.URL reads the first three as 1.2.3.4 or 127.0.0.1 on port 80, the rest as names that the
  // resolver would take for addresses or refuse.
  for (const char* url : {"ws://1.2.3.4x:9", "ws://127.0.0.1%2Fevil:9", "ws://127.0.0.1%3Fx:9",
                          "ws://h:9x", "ws://127.1:9", "ws://2130706433:9", "ws://1.2.3.0x4:9",
                          "ws://-gw:9", "ws://a..b:9", "ws://a%20b:9", "ws://a%00b:9"}) {
    const auto endpoint = parseEndpoint(url);
    ASSERT_FALSE(endpoint) << url;
    EXPECT_THAT(endpoint.error().message, StartsWith("invalid URL")) << url;
  }
}

TEST(Dialer, FollowsTheProxyVariables) {
  FakeHttpEndpoint proxy;
  Runtime runtime(1);
  const Dialer dialer(runtime,
                      Env({{"http_proxy", proxy.url().insert(7, "user:secret@")},
                           {"NO_PROXY", "direct.test, .sub.test, port.test:81, 192.0.2.0/25"}}));
  const std::pair<const char*, bool> cases[] = {
      {"http://other.test", true},     {"ws://notdirect.test", true},
      {"https://other.test", false},   {"http://DIRECT.test", false},
      {"http://a.direct.test", false}, {"http://sub.test", true},
      {"http://a.sub.test", false},    {"http://port.test", true},
      {"http://port.test:81", false},  {"http://192.0.2.127", false},
      {"http://192.0.2.128", true},    {"http://127.0.0.2", false},
  };
  for (const auto& [url, proxied] : cases) {
    EXPECT_EQ(must(dialer.proxyFor(must(parseEndpoint(url)))).has_value(), proxied) << url;
  }

  must(runtime.blockOn(HttpClient(dialer, kPatience).send({.url = "http://other.test/a?b"})));
  const auto request = proxy.requests().await(1)[0];
  EXPECT_EQ(request.target, "http://other.test/a?b");
  EXPECT_EQ(request.headers.get("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

}  // namespace
}  // namespace quillmesh::test
