#include "shared/net/http_client.h"

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_map>

#include "shared/adaptive_mutex.h"
#include "shared/net/http_parser.h"

namespace quillmesh::shared::net {
namespace {

constexpr std::size_t kMaxIdleConnections = 1000;
constexpr std::size_t kMaxIdleConnectionsPerHost = 100;  // on each I/O thread
constexpr auto kIdleConnectionTimeout = std::chrono::seconds(90);

Result<std::string> withinLimit(Result<std::string> body, std::size_t limit) {
  if (body && body->size() > limit) return fail("response body exceeds {} bytes", limit);
  return body;
}

// For the answers to requests written at once.
thread_local LookAhead answerLooks;

// The head of `request` but its Content-Length line, before and after where that goes.
void writeHead(std::string& start, std::string& end, const ClientRequest& request,
               const Endpoint& endpoint, const std::optional<Endpoint>& proxy) {
  // Only plain http is spoken to the proxy itself; https goes through a tunnel.
  const bool toProxy = proxy && !endpoint.tls();
  start = fmt::format("{} {}{} HTTP/1.1\r\nHost: {}\r\nUser-Agent: quillmesh-bridge\r\n",
                      request.method, toProxy ? "http://" + endpoint.authority : "",
                      endpoint.target, endpoint.authority);
  const auto line = std::back_inserter(start);
  if (toProxy && !proxy->basicAuth.empty()) {
    fmt::format_to(line, "Proxy-Authorization: {}\r\n", proxy->basicAuth);
  }
  if (!endpoint.basicAuth.empty() && !request.headers.has("Authorization")) {
    fmt::format_to(line, "Authorization: {}\r\n", endpoint.basicAuth);
  }
  request.headers.appendTo(end);
  end.append("\r\n");
}

}  // namespace

// Idle connections by "scheme://host:port", kept with the I/O thread whose event loop their socket
// reports to, so that a thread takes and gives back its own without a lock another thread holds.
// They have no operation in progress, so any strand may take or close them.
class HttpClient::Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(const std::vector<asio::any_io_executor>& threads, const asio::any_io_executor& strand)
      : sweeper_(strand) {
    for (const auto& thread : threads) loops_.push_back(&contextOf(thread));
    // Then one for the sockets of any other event loop.
    for (std::size_t shard = 0; shard <= loops_.size(); ++shard) {
      shards_.push_back(std::make_unique<Shard>());
    }
  }

  // Prefers a connection of the caller's I/O thread, whose socket's events arrive there.
  std::shared_ptr<Transport> take(const std::string& origin, const asio::any_io_executor& caller) {
    Shard& own = shardOf(caller);
    if (auto transport = takeOpen(own, origin)) return transport;
    for (const auto& shard : shards_) {
      if (shard.get() == &own) continue;
      if (auto transport = takeOpen(*shard, origin)) return transport;
    }
    return nullptr;
  }

  void put(const std::string& origin, std::shared_ptr<Transport> transport) {
    Shard& shard = shardOf(transport->socket().get_executor());
    {
      const std::lock_guard lock(shard.mu);
      auto& connections = shard.idle[origin];
      if (connections.size() < kMaxIdleConnectionsPerHost) {
        if (count_.fetch_add(1, std::memory_order_relaxed) < kMaxIdleConnections) {
          connections.push_back({std::move(transport), deadlineAfter(kIdleConnectionTimeout)});
        } else {
          count_.fetch_sub(1, std::memory_order_relaxed);
        }
      }
    }
    if (sweeping_.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(sweepMu_);
    if (!sweeping_.exchange(true)) sweepAt(deadlineAfter(kIdleConnectionTimeout));
  }

 private:
  struct Idle {
    std::shared_ptr<Transport> transport;
    SteadyTime expiresAt;
  };
  // Each on lines of its own, which other threads seldom touch.
  struct alignas(64) Shard {
    AdaptiveMutex mu;                                         // guards idle
    std::unordered_map<std::string, std::vector<Idle>> idle;  // each oldest first
  };

  static const asio::execution_context& contextOf(const asio::any_io_executor& executor) {
    return asio::query(executor, asio::execution::context);
  }

  Shard& shardOf(const asio::any_io_executor& executor) {
    const auto loop = std::ranges::find(loops_, &contextOf(executor));
    return *shards_[loop - loops_.begin()];
  }

  std::shared_ptr<Transport> takeNewest(Shard& shard, const std::string& origin) {
    const std::lock_guard lock(shard.mu);
    const auto found = shard.idle.find(origin);
    if (found == shard.idle.end() || found->second.empty()) return nullptr;
    auto transport = std::move(found->second.back().transport);
    found->second.pop_back();
    count_.fetch_sub(1, std::memory_order_relaxed);
    return transport;
  }

  // The newest of the shard's connections to `origin` that the peer has not closed; those it has
  // closed are dropped on the way.
  std::shared_ptr<Transport> takeOpen(Shard& shard, const std::string& origin) {
    while (auto transport = takeNewest(shard, origin)) {
      if (transport->peek() == Transport::Input::None) return transport;
    }
    return nullptr;
  }

  // Called only with sweepMu_ held.
  void sweepAt(SteadyTime time) {
    sweeper_.expires_at(time);
    sweeper_.async_wait([weak = weak_from_this()](ErrorCode) {
      if (const auto pool = weak.lock()) pool->sweep();
    });
  }

  void sweep() {
    const std::lock_guard sweepLock(sweepMu_);
    // Cleared before the shards are looked at, so that a put() the sweep misses starts the next.
    sweeping_.store(false, std::memory_order_release);
    const SteadyTime now = steadyNow();
    SteadyTime next = SteadyTime::max();
    for (const auto& shard : shards_) {
      const std::lock_guard lock(shard->mu);
      for (auto& [origin, connections] : shard->idle) {
        count_.fetch_sub(
            std::erase_if(connections, [&](const Idle& idle) { return idle.expiresAt <= now; }),
            std::memory_order_relaxed);
        if (!connections.empty()) next = std::min(next, connections.front().expiresAt);
      }
      std::erase_if(shard->idle, [](const auto& entry) { return entry.second.empty(); });
    }
    if (next == SteadyTime::max()) return;
    sweeping_.store(true, std::memory_order_relaxed);
    sweepAt(next);
  }

  // Lock order: sweepMu_, then a shard's mu.
  std::vector<const asio::execution_context*> loops_;  // of the I/O threads, in shards_'s order
  std::vector<std::unique_ptr<Shard>> shards_;         // one for each of loops_, then the other
  std::mutex sweepMu_;                                 // guards sweeper_
  asio::steady_timer sweeper_;
  std::atomic<bool> sweeping_ = false;  // whether the sweeper is set
  // Idle connections in all shards, on a line of its own: every call writes it, and reads the rest.
  alignas(64) std::atomic<std::size_t> count_ = 0;
};

// One request and its response on one connection.
class HttpClient::Exchange final : public ResponseReader {
 public:
  Exchange(std::shared_ptr<Pool> pool, std::shared_ptr<const std::string> origin,
           std::shared_ptr<Transport> transport, SteadyTime deadline)
      : pool_(std::move(pool)), origin_(std::move(origin)), transport_(std::move(transport)) {
    watchdog_.expireAt(deadline);
  }
  ~Exchange() override { stopDeadline(); }

  // Writes as much of the request as the kernel takes at once, and gives how much that was; the
  // rest goes with writeRest(). Nothing is awaited between a request that went out at once, or a
  // look that found nothing, and the wait, so no byte of the answer can come unseen: the wait needs
  // no read buffer, which would be held for minutes.
  std::size_t writeAtOnce(std::string_view wire) {
    const std::size_t sent = transport_->tryWrite(wire);
    waitFirst_ = sent == wire.size();
    return sent;
  }
  // A failure is kept for readHead(), which reads anyway: a server that refuses a body answers
  // before taking it all.
  awaitable<void> writeRest(std::string_view rest) {
    writeError_ = co_await transport_->writeAll(rest);
  }

  // Whether to look for the answer of a request that went out at once before waiting for it.
  bool looksFirst() const { return waitFirst_ && answerLooks.worthLooking(); }
  // The look, made once the loop has run what was ready.
  void look() {
    waitFirst_ = !takeArrived();
    answerLooks.record(!waitFirst_);
  }

  // Takes what of the answer has come, without waiting. False, holding no buffer, when nothing has;
  // a failure is kept for readHead().
  bool takeArrived() {
    const IoResult read = transport_->tryRead(input_.prepare(kHeadReadBytes));
    input_.commit(read.bytes);
    if (read.error != asio::error::would_block) {
      error_ = read.error;
      return true;
    }
    input_.shrink_to_fit();
    return false;
  }

  // Whether the answer is to be awaited with waitReadable() before readHead().
  bool waitsFirst() const { return waitFirst_; }
  auto waitReadable() { return transport_->waitReadable(); }
  // Takes what has come once the wait has ended, and its head as takeHead() does.
  bool takeHeadAfterWait(bool headOnly) {
    waitFirst_ = false;
    takeArrived();
    return takeHead(headOnly);
  }

  // Whether what has come of the answer holds its head whole, which is then taken without a wait or
  // the frames of readHead(). The rest of a head, or a fault in it, is left for readHead().
  bool takeHead(bool headOnly) {
    if (waitFirst_ || error_ || input_.size() == 0) return false;
    for (;;) {
      beginHead(headOnly);
      error_ = parser_->parseBuffered(input_);
      if (error_ || !parser_->is_header_done()) return false;
      if (!informational()) break;
    }
    endHead();
    return true;
  }

  // Reads the head, or the rest of it, once `error`, that of the wait for the answer, if any, is
  // known.
  awaitable<Result<>> readHead(bool headOnly, ErrorCode error) {
    if (!error) error = error_;
    if (!parser_) beginHead(headOnly);
    while (!error) {
      error = co_await parser_->readHead(*transport_, input_);
      if (error || !informational()) break;
      beginHead(headOnly);
    }
    if (error) co_return fail("{}", explain(writeError_ ? writeError_ : error));
    endHead();
    co_return Result<>();
  }

  int status() const override { return parser_->status; }
  const Headers& headers() const override { return parser_->headers; }
  bool done() const override { return parser_->is_done() && parser_->body.empty(); }

  std::optional<Result<std::string>> readArrived(std::size_t limit) override {
    if (!parser_->is_done()) return std::nullopt;
    return withinLimit(std::exchange(parser_->body, {}), limit);
  }

  awaitable<Result<std::string>> readSome() override {
    while (parser_->body.empty() && !parser_->is_done()) {
      if (error_) co_return fail("{}", explain(error_));
      const ErrorCode error = co_await parser_->readMore(*transport_, input_);
      advance(error);
    }
    co_return std::exchange(parser_->body, {});
  }

 private:
  void beginHead(bool headOnly) {
    parser_ = std::make_unique<ResponseParser>();
    parser_->skip(headOnly);
  }
  // Whether the head is that of an interim response, which another head follows.
  bool informational() const { return parser_->status / 100 == 1 && parser_->status != 101; }
  void endHead() {
    reusable_ = !writeError_ && parser_->status != 101;
    advance(parser_->parseBuffered(input_));
  }

  // Gives the connection back as soon as the response has been read.
  void advance(const ErrorCode& error) {
    error_ = error;
    if (error || !parser_->is_done()) return;
    stopDeadline();
    if (reusable_ && parser_->keep_alive() && input_.size() == 0) pool_->put(*origin_, transport_);
    transport_.reset();
  }

  void stopDeadline() { watchdog_.stop(); }

  std::string explain(const ErrorCode& error) const { return watchdog_.explain(error); }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const std::string> origin_;
  std::shared_ptr<Transport> transport_;
  // Closes the connection at the exchange's deadline; stopped before it goes back to the pool.
  Watchdog watchdog_{transport_};
  InputBuffer input_;
  std::unique_ptr<ResponseParser> parser_;  // made once the answer has begun to come
  ErrorCode error_;  // of the last read
  ErrorCode writeError_;
  bool waitFirst_ = false;
  bool reusable_ = false;
};

awaitable<Result<std::string>> ResponseReader::readUpTo(std::size_t limit) {
  std::string body;
  while (!done() && body.size() < limit) {
    const Result<std::string> piece = co_await readSome();
    if (!piece) co_return piece;
    body.append(*piece, 0, limit - body.size());
  }
  co_return body;
}

awaitable<Result<std::string>> ResponseReader::readAll(std::size_t limit) {
  Result<std::string> body = co_await readUpTo(limit + 1);
  co_return withinLimit(std::move(body), limit);
}

HttpClient::HttpClient(const Dialer& dialer, Duration timeout)
    : dialer_(dialer),
      timeout_(timeout),
      pool_(std::make_shared<Pool>(dialer.runtime().ioExecutors(),
                                   dialer.runtime().nextExecutor())) {}

Result<PreparedRequest> HttpClient::prepare(const ClientRequest& request) const {
  Result<Endpoint> endpoint = parseEndpoint(request.url);
  if (!endpoint) return errorOf(endpoint);
  if (endpoint->webSocket()) return fail("unsupported protocol scheme \"{}\"", endpoint->scheme);
  if (!request.headers.wellFormed()) return fail("invalid header field value");
  const auto proxy = dialer_.proxyFor(*endpoint);
  if (!proxy) return errorOf(proxy);

  PreparedRequest prepared;
  writeHead(prepared.headStart_, prepared.headEnd_, request, *endpoint, *proxy);
  prepared.origin_ = std::make_shared<const std::string>(
      fmt::format("{}://{}", endpoint->scheme, endpoint->hostPort()));
  prepared.countsBody_ = request.method == "POST";
  prepared.headOnly_ = request.method == "HEAD";
  prepared.endpoint_ = std::move(*endpoint);
  return prepared;
}

// Each request is made and written in a frame of its own, which is gone by the time the answer is
// awaited, maybe for minutes; the frame that waits holds little.
awaitable<Result<std::unique_ptr<ResponseReader>>> HttpClient::open(ClientRequest request) const {
  const bool headOnly = request.method == "HEAD";
  return awaitHead(prepareAndStart(std::move(request), deadlineAfter(timeout_)), headOnly);
}

awaitable<Result<std::unique_ptr<ResponseReader>>> HttpClient::open(const PreparedRequest& request,
                                                                    std::string body) const {
  return awaitHead(start(request, std::move(body), deadlineAfter(timeout_)), request.headOnly_);
}

awaitable<Result<std::unique_ptr<HttpClient::Exchange>>> HttpClient::prepareAndStart(
    ClientRequest request, SteadyTime deadline) const {
  const Result<PreparedRequest> prepared = prepare(request);
  if (!prepared) co_return errorOf(prepared);
  co_return co_await start(*prepared, std::move(request.body), deadline);
}

awaitable<Result<std::unique_ptr<HttpClient::Exchange>>> HttpClient::start(
    const PreparedRequest& request, std::string body, SteadyTime deadline) const {
  std::string wire;
  {
    const bool counted = !body.empty() || request.countsBody_;
    const fmt::format_int length(body.size());
    constexpr std::string_view kLengthField = "Content-Length: ";
    wire.reserve(request.headStart_.size() + kLengthField.size() + length.size() + 2 +
                 request.headEnd_.size() + body.size());
    wire.append(request.headStart_);
    if (counted) wire.append(kLengthField).append(length.data(), length.size()).append("\r\n");
    wire.append(request.headEnd_).append(body);
  }

  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  std::shared_ptr<Transport> transport = pool_->take(*request.origin_, caller);
  if (transport) {
    transport->moveTo(caller);
  } else {
    auto dialed = co_await dialer_.dial(request.endpoint_, deadline);
    if (!dialed && steadyNow() >= deadline) co_return fail(kDeadlineExceeded);
    if (!dialed) co_return errorOf(dialed);
    transport = std::move(*dialed);
  }

  auto exchange =
      std::make_unique<Exchange>(pool_, request.origin_, std::move(transport), deadline);
  // The request is written in this frame, which is gone by the time the answer is awaited.
  if (const std::size_t sent = exchange->writeAtOnce(wire); sent < wire.size()) {
    co_await exchange->writeRest(std::string_view(wire).substr(sent));
  } else if (exchange->looksFirst()) {
    // g++ 12: named, not a temporary in the co_await (shared/async.h).
    auto later = Transport::later();
    co_await std::move(later);
    exchange->look();
  }
  co_return std::move(exchange);
}

awaitable<Result<std::unique_ptr<ResponseReader>>> HttpClient::awaitHead(
    awaitable<Result<std::unique_ptr<Exchange>>> starting, bool headOnly) {
  Result<std::unique_ptr<Exchange>> exchange = co_await std::move(starting);
  if (!exchange) co_return errorOf(exchange);
  if ((*exchange)->takeHead(headOnly)) co_return std::move(*exchange);
  // Awaited here, so that the frames that read the head are made only once the answer has come.
  ErrorCode waited;
  if ((*exchange)->waitsFirst()) {
    // g++ 12: named, not a temporary in the co_await (shared/async.h).
    auto waiting = (*exchange)->waitReadable();
    const IoResult ready = co_await std::move(waiting);
    waited = ready.error;
    // The answer mostly comes whole, and is then taken without the frames of readHead().
    if (!waited && (*exchange)->takeHeadAfterWait(headOnly)) co_return std::move(*exchange);
  }
  const Result<> head = co_await (*exchange)->readHead(headOnly, waited);
  if (!head) co_return errorOf(head);
  co_return std::move(*exchange);
}

awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest request,
                                                   std::size_t maxBodyBytes) const {
  const auto reader = co_await open(std::move(request));
  if (!reader) co_return errorOf(reader);
  Result<std::string> body = co_await (*reader)->readAll(maxBodyBytes);
  if (!body) co_return errorOf(body);
  ClientResponse response{(*reader)->status(), (*reader)->headers(), std::move(*body)};
  co_return response;
}

}  // namespace quillmesh::shared::net
