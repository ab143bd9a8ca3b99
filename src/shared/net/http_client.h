#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared/async.h"
#include "shared/error.h"
#include "shared/net/dialer.h"
#include "shared/net/headers.h"

namespace quillmesh::shared::net {

struct ClientRequest {
  std::string method = "POST";
  std::string url;  // http or https
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// A request whose method, URL and headers stay the same from one call to the next, checked and
// written but for its body once. Made by HttpClient::prepare.
class PreparedRequest {
 private:
  friend class HttpClient;
  PreparedRequest() = default;

  Endpoint endpoint_;
  // "scheme://host:port", which the pool goes by; shared with the exchanges, which may outlive the
  // request.
  std::shared_ptr<const std::string> origin_;
  std::string headStart_;    // up to the Content-Length line
  std::string headEnd_;      // the request's own headers and the blank line
  bool countsBody_ = false;  // whether a Content-Length line comes even for an empty body
  bool headOnly_ = false;
};

// A response whose body is still to be read, by the coroutine that opened it. Destroying it before
// the end of the body closes the connection.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;

  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;

  // The next bytes of the body as they arrive; empty at its end.
  virtual awaitable<Result<std::string>> readSome() = 0;

  // Whether the whole body has been handed out.
  virtual bool done() const = 0;

  // The start of the body, cut at `limit` bytes. What follows cannot be read any more.
  awaitable<Result<std::string>> readUpTo(std::size_t limit);

  // The rest of the body; an error when that is longer than `limit`.
  awaitable<Result<std::string>> readAll(std::size_t limit);

  // What readAll() gives when the whole body has come already, without a wait or its frames; none
  // while some of it is still to come.
  virtual std::optional<Result<std::string>> readArrived(std::size_t limit) = 0;
};

// An HTTP/1.1 client with a connection pool of its own. It follows no redirects. Thread-safe.
class HttpClient {
 public:
  static constexpr std::size_t kDefaultMaxBodyBytes = 64 << 20;

  // `timeout` bounds each whole exchange, from dialling to the last byte of the body; running out
  // of it fails with kDeadlineExceeded.
  HttpClient(const Dialer& dialer, Duration timeout);

  // Sends the request and returns once the response's head has arrived.
  awaitable<Result<std::unique_ptr<ResponseReader>>> open(ClientRequest request) const;

  // Checks and writes all of `request` but its body, which is ignored. Fails as open() would.
  Result<PreparedRequest> prepare(const ClientRequest& request) const;
  // The same as open() for the prepared request with `body`. `request` may go before the response.
  awaitable<Result<std::unique_ptr<ResponseReader>>> open(const PreparedRequest& request,
                                                          std::string body) const;

  // Sends the request and reads the whole response. Any status is a success.
  awaitable<Result<ClientResponse>> send(ClientRequest request,
                                         std::size_t maxBodyBytes = kDefaultMaxBodyBytes) const;

 private:
  class Pool;
  class Exchange;

  // Writes the request on a connection, bounded by `deadline`; `request` must last until then.
  awaitable<Result<std::unique_ptr<Exchange>>> start(const PreparedRequest& request,
                                                     std::string body, SteadyTime deadline) const;
  awaitable<Result<std::unique_ptr<Exchange>>> prepareAndStart(ClientRequest request,
                                                               SteadyTime deadline) const;
  // Waits for the head of the response to what `starting` writes.
  static awaitable<Result<std::unique_ptr<ResponseReader>>> awaitHead(
      awaitable<Result<std::unique_ptr<Exchange>>> starting, bool headOnly);

  const Dialer& dialer_;
  Duration timeout_;
  std::shared_ptr<Pool> pool_;
};

inline HttpClient NewHTTPClient(const Dialer& dialer, Duration timeout) {
  return HttpClient(dialer, timeout);
}

}  // namespace quillmesh::shared::net
