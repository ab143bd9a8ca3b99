#pragma once

#include <memory>
#include <string>

#include "shared/net/http_server.h"

namespace quillmesh::test {

// An HTTP server on a free loopback port with threads of its own: the base of every fake peer.
// Destroying it cancels the handlers, so declare it after the members that they use.
class TestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1:0";
    unsigned threads = 2;
    // Serves TLS with a certificate from the authority of testCaFile(), for "localhost" and, as
    // loopback is never proxied, for "proxied.test".
    bool tls = false;
    shared::net::HttpServerOptions http;
  };

  explicit TestServer(shared::net::HttpHandler handler)
      : TestServer(std::move(handler), Options()) {}
  TestServer(shared::net::HttpHandler handler, Options options);
  ~TestServer();

  std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:port" or, with TLS, "https://localhost:port", followed by `path`.
  std::string url(std::string_view path = "") const;
  // The same with ws or wss.
  std::string wsUrl(std::string_view path = "") const;

  shared::Runtime& runtime() { return runtime_; }

 private:
  bool tls_;
  shared::Runtime runtime_;
  std::unique_ptr<shared::net::HttpServer> server_;
};

// The PEM file of this process's test certificate authority, for SSL_CERT_FILE.
std::string testCaFile();

// A loopback port on which connections are refused for as long as the process lives.
std::uint16_t refusedPort();

}  // namespace quillmesh::test
