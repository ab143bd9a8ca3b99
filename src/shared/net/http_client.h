#pragma once

#include <memory>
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

  // Sends the request and reads the whole response. Any status is a success.
  awaitable<Result<ClientResponse>> send(ClientRequest request,
                                         std::size_t maxBodyBytes = kDefaultMaxBodyBytes) const;

 private:
  class Pool;
  class Exchange;

  const Dialer& dialer_;
  Duration timeout_;
  std::shared_ptr<Pool> pool_;
};

inline HttpClient NewHTTPClient(const Dialer& dialer, Duration timeout) {
  return HttpClient(dialer, timeout);
}

}  // namespace quillmesh::shared::net
