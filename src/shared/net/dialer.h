#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/env.h"
#include "shared/error.h"
#include "shared/runtime.h"

namespace quillmesh::shared::net {

class TlsTrust;
class Transport;

// An http, https, ws or wss URL taken apart for dialling.
struct Endpoint {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal comes without its brackets
  std::uint16_t port = 0;
  std::string authority;  // as the Host header gives it
  std::string target;     // path and query, escaped
  std::string basicAuth;  // the URL's user information as an Authorization value, or empty

  bool tls() const { return scheme == "https" || scheme == "wss"; }
  bool webSocket() const { return scheme.starts_with("ws"); }
  std::string hostPort() const;
};

// Fails for any other scheme, a missing host or a port outside 1-65535. The error never repeats the
// URL, which may hold credentials.
Result<Endpoint> parseEndpoint(std::string_view url);

// Opens outbound connections. From `env` it takes the proxies (HTTP_PROXY, HTTPS_PROXY, NO_PROXY,
// also in lower case; loopback is never proxied) and the trusted certificates (SSL_CERT_FILE,
// SSL_CERT_DIR, else the system's). TLS always verifies the certificate and the host name.
// Thread-safe; must outlive the clients made with it.
class Dialer {
 public:
  Dialer(Runtime& runtime, const Env& env);
  ~Dialer();

  // The proxy through which `endpoint` is reached; none for a direct connection.
  Result<std::optional<Endpoint>> proxyFor(const Endpoint& endpoint) const;

  // A connection to `endpoint`, bound to the caller's strand. Through a proxy it is a tunnel,
  // except for plain http, where it ends at the proxy. Has no deadline of its own.
  awaitable<Result<std::shared_ptr<Transport>>> dial(const Endpoint& endpoint) const;

  Runtime& runtime() const { return runtime_; }

 private:
  Runtime& runtime_;
  std::string httpProxy_;
  std::string httpsProxy_;
  std::vector<std::string> noProxy_;
  std::unique_ptr<TlsTrust> trust_;
};

}  // namespace quillmesh::shared::net
