#include "shared/net/dialer.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "shared/crypto.h"
#include "shared/net/http_parser.h"
#include "shared/net/resolver.h"
#include "shared/net/tls.h"
#include "shared/text.h"
#include "shared/url.h"

namespace quillmesh::shared::net {
namespace {

using asio::ip::tcp;
using Dialed = Result<std::shared_ptr<Transport>>;

// How long one address may stay silent while the host has others to try.
constexpr auto kAddressTimeout = std::chrono::seconds(5);

std::string proxyVariable(const Env& env, std::string_view name) {
  return env.EnvOrDefault(name, env.EnvOrDefault(toLower(name)));
}

bool inNetwork(const asio::ip::address& address, std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  const auto network = parseAddress(cidr.substr(0, slash));
  const auto prefix = parseInteger(cidr.substr(slash + 1));
  if (!network || !prefix || network->is_v4() != address.is_v4()) return false;

  const auto sharePrefix = [&](const auto& a, const auto& b) {
    for (std::int64_t bit = 0; bit < *prefix && bit < std::ssize(a) * 8; ++bit) {
      if ((a[bit / 8] ^ b[bit / 8]) & (0x80 >> bit % 8)) return false;
    }
    return true;
  };
  return address.is_v4() ? sharePrefix(address.to_v4().to_bytes(), network->to_v4().to_bytes())
                         : sharePrefix(address.to_v6().to_bytes(), network->to_v6().to_bytes());
}

// Whether an entry of NO_PROXY ("*", a network, or an address or domain with an optional port)
// covers the endpoint. A domain covers its subdomains; with a leading dot, only those.
bool covers(std::string_view entry, const Endpoint& endpoint) {
  if (entry == "*") return true;
  const auto address = parseAddress(endpoint.host);
  if (entry.contains('/')) return address && inNetwork(*address, entry);
  if (const auto listed = parseAddress(entry)) return address == listed;

  if (const std::size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
    if (parseInteger(entry.substr(colon + 1)) != endpoint.port) return false;
    entry = entry.substr(0, colon);
  }
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  const std::string host = toLower(endpoint.host);
  if (entry.starts_with('.')) return host.ends_with(entry);
  return host == entry || host.ends_with(fmt::format(".{}", entry));
}

// Starts connecting to `address`; the transport is still connecting while `pending` is set. A
// connection made at once, as most to this machine are, then needs no coroutine of its own.
Dialed startConnecting(const asio::any_io_executor& strand, const tcp::endpoint& address,
                       bool& pending) {
  pending = false;
  const int fd =
      ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("{}", std::generic_category().message(errno));
  Dialed dialed = Transport::adopt(strand, fd, address.protocol());
  if (!dialed) return dialed;
  const ErrorCode error = (*dialed)->connectNow(address);
  pending = error == asio::error::in_progress;
  if (error && !pending) return fail("{}", toLower(error.message()));
  return dialed;
}

awaitable<Dialed> finishConnecting(Dialed dialed, SteadyTime deadline) {
  Transport& transport = **dialed;
  Watchdog watchdog(*dialed);
  watchdog.expireAt(deadline);
  const auto start = [&](IoHandler done) { transport.asyncConnected(std::move(done)); };
  const IoResult connected = co_await transport.perform(start);
  if (connected.error) co_return fail("{}", toLower(watchdog.explain(connected.error)));
  co_return dialed;
}

awaitable<Dialed> connect(Runtime& runtime, const Endpoint& endpoint, SteadyTime deadline) {
  // An address, as an agent's URL mostly gives, is dialled without the look-up's coroutine.
  Result<Addresses> addresses = Addresses();
  if (const auto literal = parseAddress(endpoint.host)) {
    addresses->push_back(*literal);
  } else {
    addresses = co_await resolve(runtime, endpoint.host, deadline);
  }
  if (!addresses) co_return fail("dial tcp: {}", addresses.error().message);

  const auto strand = co_await asio::this_coro::executor;
  Dialed dialed = fail("no address");
  for (const asio::ip::address& address : *addresses) {
    const SteadyTime ownDeadline =
        &address == &addresses->back() ? SteadyTime::max() : deadlineAfter(kAddressTimeout);
    bool pending = false;
    dialed = startConnecting(strand, tcp::endpoint(address, endpoint.port), pending);
    if (pending) {
      dialed = co_await finishConnecting(std::move(dialed), std::min(ownDeadline, deadline));
    }
    if (dialed || steadyNow() >= deadline) break;
  }
  if (dialed) co_return dialed;
  co_return fail("dial tcp {}: {}", endpoint.hostPort(), dialed.error().message);
}

awaitable<Result<>> openTunnel(Transport& transport, const Endpoint& proxy,
                               const Endpoint& endpoint) {
  std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", endpoint.hostPort());
  if (!proxy.basicAuth.empty()) head += fmt::format("Proxy-Authorization: {}\r\n", proxy.basicAuth);
  head += "\r\n";

  InputBuffer input;
  ResponseParser reply;
  reply.skip(true);
  ErrorCode error = co_await transport.writeAll(head);
  if (!error) error = co_await reply.readHead(transport, input);
  if (error) co_return fail("proxy: {}", error.message());
  if (reply.status / 100 != 2) co_return fail("proxy: tunnel refused with status {}", reply.status);
  co_return Result<>();
}

}  // namespace

std::string Endpoint::hostPort() const {
  return host.contains(':') ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

Result<Endpoint> parseEndpoint(std::string_view text) {
  const auto url = boost::urls::parse_uri(text);
  if (!url || !urlReadWhole(*url)) return fail("invalid URL");

  Endpoint endpoint{.scheme = toLower(url->scheme()), .host = url->host_address()};
  if (!endpoint.tls() && endpoint.scheme != "http" && endpoint.scheme != "ws") {
    return fail("unsupported protocol scheme {}", quote(endpoint.scheme));
  }
  // A decoded host goes into request heads and C strings.
  if (!isValidHost(endpoint.host)) return fail("invalid URL: no valid host");
  const auto port = url->port().empty() ? (endpoint.tls() ? 443 : 80) : parseInteger(url->port());
  if (!port || *port < 1 || *port > 65535) return fail("invalid URL: invalid port");
  endpoint.port = static_cast<std::uint16_t>(*port);

  endpoint.authority = std::string(url->encoded_host_and_port());
  endpoint.target = std::string(url->encoded_target());
  if (!endpoint.target.starts_with('/')) endpoint.target.insert(0, "/");
  if (url->has_userinfo()) {
    endpoint.basicAuth = "Basic " + base64Encode(url->user() + ':' + url->password());
  }
  return endpoint;
}

Dialer::Dialer(Runtime& runtime, const Env& env)
    : runtime_(runtime),
      httpProxy_(proxyVariable(env, "HTTP_PROXY")),
      httpsProxy_(proxyVariable(env, "HTTPS_PROXY")),
      noProxy_(splitTrimmed(toLower(proxyVariable(env, "NO_PROXY")), ',')),
      trust_(std::make_unique<TlsTrust>(env.EnvOrDefault("SSL_CERT_FILE"),
                                        env.EnvOrDefault("SSL_CERT_DIR"))) {}

Dialer::~Dialer() = default;

Result<std::optional<Endpoint>> Dialer::proxyFor(const Endpoint& endpoint) const {
  const std::string& setting = endpoint.tls() ? httpsProxy_ : httpProxy_;
  if (setting.empty() || equalsIgnoreCase(endpoint.host, "localhost")) return std::nullopt;
  if (const auto address = parseAddress(endpoint.host); address && address->is_loopback()) {
    return std::nullopt;
  }
  if (std::ranges::any_of(noProxy_, [&](const auto& entry) { return covers(entry, endpoint); })) {
    return std::nullopt;
  }
  Result<Endpoint> proxy = parseEndpoint(setting.contains("://") ? setting : "http://" + setting);
  if (!proxy) return fail("proxy: {}", proxy.error().message);
  if (proxy->scheme != "http") return fail("proxy: only http proxies are supported");
  return std::move(*proxy);
}

awaitable<Dialed> Dialer::dial(const Endpoint& endpoint, SteadyTime deadline) const {
  const auto chosen = proxyFor(endpoint);
  if (!chosen) co_return errorOf(chosen);
  const std::optional<Endpoint>& proxy = *chosen;

  const Endpoint& firstHop = proxy ? *proxy : endpoint;
  Dialed dialed = co_await connect(runtime_, firstHop, deadline);
  if (!dialed) co_return dialed;
  if (proxy && endpoint.scheme != "http") {
    Watchdog watchdog(*dialed);
    watchdog.expireAt(deadline);
    const Result<> tunnel = co_await openTunnel(**dialed, *proxy, endpoint);
    if (!tunnel) co_return errorOf(tunnel);
  }
  if (!endpoint.tls()) co_return dialed;

  const auto loadTrust = [this] { return trust_->context(); };
  const auto context = co_await runtime_.blocking(loadTrust);
  if (!context) co_return errorOf(context);
  co_return co_await startTls(std::move(*dialed), context->get(), endpoint.host, deadline);
}

}  // namespace quillmesh::shared::net
