/*
 * Runs an HTTP or HTTPS server inside the test process. TestServer owns both the runtime and the
 * listener; with TLS on, it wraps accepted connections using the context of one authority, which
 * is made on first use and shared by the whole process. That authority also writes its certificate
 * to a PEM file, for clients to trust.
 */
#include "support/test_server.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "shared/net/tls.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

// A self-signed certificate that is its own authority.
struct TestAuthority {
  TestAuthority() {
    const std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const std::shared_ptr<X509> owner(X509_new(), X509_free);
    X509* certificate = owner.get();
    X509_set_version(certificate, X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test authority"), -1, -1, 0);
    // Subject and issuer are the same and the key signs its own certificate, so the PEM file can
    // serve as its trust root.
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key.get());
    X509_EXTENSION* hosts = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                                "DNS:localhost,DNS:proxied.test");
    X509_add_ext(certificate, hosts, -1);
    X509_EXTENSION_free(hosts);
    X509_sign(certificate, key.get(), EVP_sha256());

    SSL_CTX_use_certificate(context.get(), certificate);
    SSL_CTX_use_PrivateKey(context.get(), key.get());
    // Freed when the constructor returns, which flushes and closes the file before testCaFile()
    // can hand out its path.
    const std::shared_ptr<BIO> out(BIO_new_file(file.c_str(), "w"), BIO_free);
    PEM_write_bio_X509(out.get(), certificate);
  }

  TempDir directory;
  std::string file = directory.path() / "ca.pem";
  std::shared_ptr<SSL_CTX> context{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
};

const TestAuthority& authority() {
  static const TestAuthority instance;
  return instance;
}

}  // namespace

TestServer::TestServer(shared::net::HttpHandler handler, Options options)
    : tls_(options.tls), runtime_(options.threads) {
  if (tls_) {
    // Set before listen(), so that the first connection is already wrapped; the captured shared
    // pointer keeps the context alive.
    options.http.wrap = [context =
                             authority().context](std::shared_ptr<shared::net::Transport> plain) {
      return shared::net::acceptTls(std::move(plain), context.get());
    };
  }
  server_ = must(shared::net::HttpServer::listen(runtime_, options.address, std::move(handler),
                                                 std::move(options.http)));
}

TestServer::~TestServer() { runtime_.stop(); }

std::string TestServer::url(std::string_view path) const {
  // The certificate names localhost and not the IP address, so a client that checks the host needs
  // this form.
  return tls_ ? fmt::format("https://localhost:{}{}", port(), path)
              : fmt::format("http://{}{}", server_->address(), path);
}

std::string TestServer::wsUrl(std::string_view path) const { return url(path).replace(0, 4, "ws"); }

std::string testCaFile() { return authority().file; }

std::uint16_t refusedPort() {
  // Bound, so that nobody else gets the port, but never listening.
  static const std::uint16_t port = [] {
    // Stays open after the lambda returns, because closing it would give the port back to the
    // system.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, which lets the system choose one; getsockname then tells which.
    sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t size = sizeof address;
    if (::bind(fd, generic, size) != 0 || ::getsockname(fd, generic, &size) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    return ntohs(address.sin_port);
  }();
  return port;
}

}  // namespace quillmesh::test
