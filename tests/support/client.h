// Blocking clients for a test's own thread. Each call throws when it fails or takes longer than
// kPatience, or the patience given.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/net/http_client.h"
#include "shared/net/websocket.h"
#include "support/support.h"

namespace quillmesh::test {

using HeaderList = std::vector<shared::net::Headers::Field>;

// A JSON-RPC request object; `id` null leaves the id out.
Json rpcRequest(std::string_view method, Json params = Json::object(), Json id = "1");

struct Reply : shared::net::ClientResponse {
  Json json() const { return test::json(body); }
};

// Reads an event stream as it arrives. Destroying it disconnects.
class EventStream {
 public:
  EventStream(shared::Runtime& runtime, std::unique_ptr<shared::net::ResponseReader> reader)
      : runtime_(runtime), reader_(std::move(reader)) {}
  ~EventStream();
  EventStream(EventStream&&) = default;

  int status() const { return reader_->status(); }
  const shared::net::Headers& headers() const { return reader_->headers(); }

  // The next event; none at "[DONE]".
  std::optional<Json> next();
  // The events up to "[DONE]".
  std::vector<Json> rest();

 private:
  shared::Runtime& runtime_;
  std::unique_ptr<shared::net::ResponseReader> reader_;
  std::string pending_;
};

// A WebSocket that speaks JSON. Destroying it disconnects.
class SocketClient {
 public:
  SocketClient(shared::Runtime& runtime, std::shared_ptr<shared::net::WebSocket> socket)
      : runtime_(runtime), socket_(std::move(socket)) {}

  void sendText(std::string text) { must(socket_->send(std::move(text))); }
  void send(const Json& message) { sendText(shared::writeJson(message)); }
  shared::Result<std::string> readText();
  Json read() { return json(must(readText())); }

  // Sends a request and returns its response envelope; what came before it goes to `notifications`.
  Json call(std::string_view method, Json params = Json::object());
  std::vector<Json> notifications;

 private:
  shared::Runtime& runtime_;
  std::shared_ptr<shared::net::WebSocket> socket_;
};

// A client of one server. It must outlive the streams and sockets that it opens. Thread-safe.
class Client {
 public:
  // `headers` go with every request unless the call sets them itself; an empty value sends none.
  // `patience` bounds each whole exchange.
  explicit Client(std::string baseUrl, HeaderList headers = {},
                  shared::Duration patience = kPatience);
  ~Client();

  Reply request(std::string method, std::string_view path, std::string body = "",
                const HeaderList& headers = {});

  // Posts a JSON-RPC request to /acp/rpc and returns the response envelope.
  Json rpc(std::string_view method, Json params = Json::object());
  // The same, returning the envelope's result; throws when it holds an error.
  Json result(std::string_view method, Json params = Json::object());

  // Posts `request` asking for an event stream; returns when the response's head has arrived.
  EventStream stream(const Json& request, std::string_view path = "/acp/rpc",
                     const HeaderList& headers = {});

  SocketClient webSocket(std::string_view path = "/acp", const HeaderList& headers = {});

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  shared::net::Headers merged(const HeaderList& headers) const;

  std::string baseUrl_;
  HeaderList headers_;
  // One thread, so that a response may be read from another strand than the one that opened it.
  shared::Runtime runtime_{1};
  shared::net::Dialer dialer_{runtime_, shared::Env()};
  shared::net::HttpClient http_;
};

// A bare TCP connection to a loopback port, for bytes that no well-behaved client would send.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  // Takes over a connected socket, such as one accepted from a listener.
  struct Connected {
    int fd;
  };
  explicit RawConnection(Connected connected);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Everything up to and including the next `marker`.
  std::string readUntil(std::string_view marker);
  // The next `count` bytes.
  std::string read(std::size_t count);
  // Everything until the server closes the connection.
  std::string readToEnd();
  // Ends the sending half of the connection.
  void endSending();
  // The port of the other end.
  std::uint16_t peerPort() const;

 private:
  bool readMore();

  int fd_;
  std::string pending_;
};

}  // namespace quillmesh::test
