/*
 * Lets a plain test thread talk to a server: network work runs as coroutines on a runtime, blockOn
 * holds the caller until it is done, and must turns a failed result into an exception. Client owns
 * that runtime, and the streams and sockets it opens keep a reference to it. RawConnection makes
 * blocking system calls on its own socket instead. Like EventStream, it gathers input in pending_
 * and cuts frames off with takeThrough, so bytes beyond one frame stay for the next read.
 */
#include "support/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/args.h"

namespace quillmesh::test {
namespace {

// Run through blockOn, so that the reader is destroyed within a coroutine of the runtime; the
// reference stays valid because the caller waits.
shared::awaitable<void> destroy(std::unique_ptr<shared::net::ResponseReader>& reader) {
  reader.reset();
  co_return;
}

// Removes and returns the start of `text` up to and including `marker`, if it is there. `searched`
// is how much of `text` is known to hold no marker, so that a large frame is not searched anew on
// every read.
std::optional<std::string> takeThrough(std::string& text, std::string_view marker,
                                       std::size_t& searched) {
  const std::size_t found = text.find(marker, searched);
  if (found == std::string::npos) {
    // The last marker.size() - 1 bytes may begin a marker that is split between two reads, so they
    // are searched again: 10 bytes and a marker of 2 give 9. A text shorter than the marker gives
    // 0, as the unsigned subtraction would wrap.
    searched = text.size() < marker.size() ? 0 : text.size() - marker.size() + 1;
    return std::nullopt;
  }
  std::string taken = text.substr(0, found + marker.size());
  text.erase(0, taken.size());
  searched = 0;
  return taken;
}

}  // namespace

Json rpcRequest(std::string_view method, Json params, Json id) {
  Json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (!id.is_null()) request["id"] = std::move(id);
  return request;
}

EventStream::~EventStream() {
  // A moved-from stream holds no reader and has nothing to disconnect.
  if (reader_) runtime_.blockOn(destroy(reader_));
}

std::optional<Json> EventStream::next() {
  std::optional<std::string> frame;
  std::size_t searched = 0;
  while (!(frame = takeThrough(pending_, "\n\n", searched))) {
    // Reached only when no whole frame is buffered, so events that came with the end of the body
    // are still returned first.
    if (reader_->done()) throw std::runtime_error("the stream ended without [DONE]: " + pending_);
    pending_ += must(runtime_.blockOn(reader_->readSome()));
  }
  constexpr std::string_view kPrefix = "data: ";
  if (!frame->starts_with(kPrefix)) throw std::runtime_error("not an event: " + *frame);
  if (*frame != "data: [DONE]\n\n") return json(frame->substr(kPrefix.size()));

  // Nothing may follow [DONE]. Appending the rest of the body to pending_ also catches bytes that
  // came in the same read as the marker.
  pending_ +=
      must(runtime_.blockOn(reader_->readAll(shared::net::HttpClient::kDefaultMaxBodyBytes)));
  if (!pending_.empty()) throw std::runtime_error("data after [DONE]: " + pending_);
  return std::nullopt;
}

std::vector<Json> EventStream::rest() {
  std::vector<Json> events;
  while (std::optional<Json> event = next()) events.push_back(std::move(*event));
  return events;
}

shared::Result<std::string> SocketClient::readText() {
  return runtime_.blockOn(socket_->readMessage(kPatience));
}

Json SocketClient::call(std::string_view method, Json params) {
  send(rpcRequest(method, std::move(params)));
  for (;;) {
    Json message = read();
    // Ids are not compared: the first message without a method counts as the response, so finish
    // one call before starting another.
    if (!message.contains("method")) return message;
    notifications.push_back(std::move(message));
  }
}

Client::Client(std::string baseUrl, HeaderList headers, shared::Duration patience)
    : baseUrl_(std::move(baseUrl)), headers_(std::move(headers)), http_(dialer_, patience) {}

// Stops the runtime while http_ and dialer_, which are destroyed after this body, still exist.
Client::~Client() { runtime_.stop(); }

shared::net::Headers Client::merged(const HeaderList& headers) const {
  shared::net::Headers all;
  for (const HeaderList* list : {&headers_, &headers}) {
    for (const auto& [name, value] : *list) {
      // Removing first lets the call's list, which comes second, replace the client's value, and
      // lets the last of two equal names in one list win.
      all.remove(name);
      if (!value.empty()) all.add(name, value);
    }
  }
  return all;
}

Reply Client::request(std::string method, std::string_view path, std::string body,
                      const HeaderList& headers) {
  return {must(runtime_.blockOn(http_.send(
      {std::move(method), baseUrl_ + std::string(path), merged(headers), std::move(body)})))};
}

Json Client::rpc(std::string_view method, Json params) {
  return request("POST", "/acp/rpc", shared::writeJson(rpcRequest(method, std::move(params))))
      .json();
}

Json Client::result(std::string_view method, Json params) {
  Json envelope = rpc(method, std::move(params));
  if (shared::member(envelope, "ok") != true) throw std::runtime_error(shared::writeJson(envelope));
  return std::move(envelope["result"]);
}

EventStream Client::stream(const Json& request, std::string_view path, const HeaderList& headers) {
  shared::net::ClientRequest post{"POST", baseUrl_ + std::string(path), merged(headers),
                                  shared::writeJson(request)};
  if (!post.headers.has("Accept")) post.headers.set("Accept", "text/event-stream");
  return {runtime_, must(runtime_.blockOn(http_.open(std::move(post))))};
}

SocketClient Client::webSocket(std::string_view path, const HeaderList& headers) {
  // Swaps the first four characters, so http becomes ws and https becomes wss; the base URL must
  // begin with one of them.
  const std::string url = (baseUrl_ + std::string(path)).replace(0, 4, "ws");
  return {runtime_, must(runtime_.blockOn(
                        shared::net::dialWebSocket(dialer_, url, {merged(headers), kPatience})))};
}

// Once the delegated constructor returns, the object counts as constructed, so its destructor runs
// even if the body below throws.
RawConnection::RawConnection(std::uint16_t port)
    : RawConnection(Connected{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)}) {
  const sockaddr_in address{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}};
  // The destructor closes the socket.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
}

RawConnection::RawConnection(Connected connected) : fd_(connected.fd) {
  const timeval limit{.tv_sec = kPatience / 1s};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::endSending() { ::shutdown(fd_, SHUT_WR); }

std::uint16_t RawConnection::peerPort() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

void RawConnection::send(std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
  // end the process. A partial write fails too.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != std::ssize(bytes)) {
    throw std::runtime_error("cannot send");
  }
}

bool RawConnection::readMore() {
  char buffer[16384];
  const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
  // A reset counts as the end, like an orderly close; other errors, the receive timeout among
  // them, throw with the unread text.
  if (size < 0 && errno != ECONNRESET) throw std::runtime_error("nothing after: " + pending_);
  if (size > 0) pending_.append(buffer, size);
  return size > 0;
}

std::string RawConnection::readUntil(std::string_view marker) {
  for (std::size_t searched = 0;;) {
    if (auto text = takeThrough(pending_, marker, searched)) return *text;
    if (!readMore()) throw std::runtime_error("closed after: " + pending_);
  }
}

std::string RawConnection::read(std::size_t count) {
  while (pending_.size() < count) {
    if (!readMore()) throw std::runtime_error("closed after: " + pending_);
  }
  std::string taken = pending_.substr(0, count);
  pending_.erase(0, count);
  return taken;
}

std::string RawConnection::readToEnd() {
  while (readMore()) {
  }
  return std::exchange(pending_, {});
}

}  // namespace quillmesh::test
