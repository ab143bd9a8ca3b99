/*
 * Wraps an already connected plain Transport in TLS, so that the protocol code above keeps using
 * the Transport interface. startTls and acceptTls move the socket out of the plain transport into
 * a TlsTransport, run the handshake on its strand and hand it out only if that succeeds. After
 * that, inherited calls such as writeAll reach the encrypted stream through the overridden virtual
 * methods. TlsTrust builds the client context once and shares it; each connection holds its own
 * reference to it.
 */
#include "shared/net/tls.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/impl/src.hpp>

namespace quillmesh::shared::net {
namespace {

// asio::ssl::context owns one reference of what it is given.
asio::ssl::context share(SSL_CTX* context) {
  // TlsTrust keeps its own reference: with one connection the count goes from 1 to 2, and back to
  // 1 when that connection ends. Without this, the first connection to end would free the context
  // under the others.
  SSL_CTX_up_ref(context);
  return asio::ssl::context(context);
}

class TlsTransport final : public Transport {
 public:
  // Leaves `plain` without its connection, so it must have no operation in progress and is of no
  // use afterwards.
  TlsTransport(Transport& plain, SSL_CTX* context)
      : Transport(std::move(plain.socket())), context_(share(context)), tls_(socket(), context_) {}

  void asyncReadSome(asio::mutable_buffer buffer, IoHandler done) override {
    // Many servers close without the closing alert; HTTP and WebSocket framing notice a real cut.
    IoHandler translate = [done = std::move(done)](ErrorCode error, std::size_t bytes) mutable {
      done(error == asio::ssl::error::stream_truncated ? asio::error::eof : error, bytes);
    };
    tls_.async_read_some(buffer, asio::bind_executor(strand(), std::move(translate)));
  }

  // OpenSSL may hold decrypted bytes that the socket no longer shows.
  void asyncWaitReadable(IoHandler done) override {
    // Posted because a handler must not run within the call that starts its operation. The read
    // that follows does the real waiting.
    asio::post(strand(), [done = std::move(done)]() mutable { done({}, 0); });
  }

  void asyncWriteSome(const WriteBuffers& buffers, IoHandler done) override {
    tls_.async_write_some(buffers, asio::bind_executor(strand(), std::move(done)));
  }

  // Reading the socket directly would take ciphertext away from the TLS stream. This answer sends
  // readFollowing on to asyncReadSome.
  IoResult tryRead(asio::mutable_buffer) override { return {.error = asio::error::would_block}; }
  // Zero leaves all the bytes to asyncWriteAll, which encrypts them; a direct send would put them
  // on the wire in the clear.
  std::size_t tryWrite(std::string_view) override { return 0; }

  // Must run before the handshake, which uses these settings. An IP literal is matched against the
  // certificate's addresses and returns early, since SNI carries only DNS names; anything else
  // fails to parse there and is set as a DNS name for both the check and SNI.
  bool expectHost(const std::string& host) {
    SSL* ssl = tls_.native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1) return true;
    return SSL_set1_host(ssl, host.c_str()) == 1 &&
           SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }

  awaitable<Result<>> handshake(asio::ssl::stream_base::handshake_type role) {
    const auto start = [&](IoHandler done) {
      auto finish = [done = std::move(done)](ErrorCode error) mutable { done(error, 0); };
      tls_.async_handshake(role, asio::bind_executor(strand(), std::move(finish)));
    };
    const IoResult result = co_await perform(start);
    if (!result.error) co_return Result<>();
    // A rejected certificate also surfaces as a handshake error, so the verdict is looked at first
    // to give the more precise reason.
    if (const long verdict = SSL_get_verify_result(tls_.native_handle()); verdict != X509_V_OK) {
      co_return fail("tls: failed to verify certificate: {}",
                     X509_verify_cert_error_string(verdict));
    }
    co_return fail("tls: handshake failed: {}", result.error.message());
  }

 private:
  asio::ssl::context context_;
  // Refers to the base's socket and is built from context_, so it must stay declared after
  // context_.
  asio::ssl::stream<asio::ip::tcp::socket&> tls_;
};

}  // namespace

TlsTrust::TlsTrust(std::string file, std::string directory)
    : file_(std::move(file)), directory_(std::move(directory)) {}

Result<std::shared_ptr<SSL_CTX>> TlsTrust::context() {
  // Held while loading, so that simultaneous first callers load the certificates once.
  const std::lock_guard lock(mu_);
  if (context_) return context_;

  const std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return fail("tls: cannot make a context");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // OpenSSL takes null for a location that is not given: file "ca.pem" with an empty directory
  // becomes ("ca.pem", nullptr).
  const auto orNull = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
  const int loaded =
      file_.empty() && directory_.empty()
          ? SSL_CTX_set_default_verify_paths(context.get())
          : SSL_CTX_load_verify_locations(context.get(), orNull(file_), orNull(directory_));
  if (loaded != 1) return fail("tls: cannot load the trusted certificates");
  // Stored only after loading succeeded, so a failed call is tried afresh by the next one.
  return context_ = context;
}

awaitable<Result<std::shared_ptr<Transport>>> startTls(std::shared_ptr<Transport> plain,
                                                       SSL_CTX* context, std::string host,
                                                       SteadyTime deadline) {
  auto tls = std::make_shared<TlsTransport>(*plain, context);
  if (!tls->expectHost(host)) co_return fail("tls: invalid host name");
  Watchdog watchdog(tls);
  // Covers the handshake only: at the deadline the socket is closed, which ends the wait with an
  // error, and the watchdog stops when this coroutine returns.
  watchdog.expireAt(deadline);
  const Result<> shaken = co_await tls->handshake(asio::ssl::stream_base::client);
  if (!shaken) co_return errorOf(shaken);
  co_return tls;
}

// Needs a context that holds the server's certificate and key; the one from TlsTrust is made for
// clients.
awaitable<Result<std::shared_ptr<Transport>>> acceptTls(std::shared_ptr<Transport> plain,
                                                        SSL_CTX* context) {
  auto tls = std::make_shared<TlsTransport>(*plain, context);
  const Result<> shaken = co_await tls->handshake(asio::ssl::stream_base::server);
  if (!shaken) co_return errorOf(shaken);
  co_return tls;
}

}  // namespace quillmesh::shared::net
