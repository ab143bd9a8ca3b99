#include <gmock/gmock.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/fake_http_endpoint.h"
#include "shared/net/event_stream.h"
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
  TestServer::Options options;
  options.http.wrap = [&](auto plain) -> awaitable<Result<std::shared_ptr<Transport>>> {
    ++connections;
    co_return plain;
  };
  std::optional<TestServer> server(std::in_place, echo, options);
  Client client(server->url());
  for (int i = 0; i < 3; ++i) client.request("GET", "/");
  EXPECT_EQ(connections, 1);

  options.address = fmt::format("127.0.0.1:{}", server->port());
  server.emplace(echo, options);
  EXPECT_EQ(client.request("GET", "/").status, 200);
}

// A loopback listener whose queue is full, so that the handshake of a further connection waits
// for room, as one with a distant host waits for the network.
class FullListener {
 public:
  FullListener() {
    listener_ = socketFor(0);
    sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t size = sizeof address;
    if (::bind(listener_, generic, size) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, generic, &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    for (;;) {
      if (fds_.size() > 64) throw std::runtime_error("the listen queue never fills");
      const int fd = socketFor(SOCK_NONBLOCK);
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
  static int socketFor(int flags) { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0); }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fds_;  // queued, and the last one waiting for room
};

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
