/*
 * Accepts connections on a thread of its own, records the head of each request and relays bytes
 * between the client and the port it named, until either side ends or the proxy is destroyed. Each
 * wait for input goes through awaitInput(), whose short timeout lets a stop request be noticed.
 */
#include "fakes/fake_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/async.h"

namespace quillmesh::test {
namespace {

constexpr int kStopCheckMs = 10;

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(std::uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
}

// The one of `a` and `b` (which may be -1) that has input; -1 once `stop` is requested.
int awaitInput(int a, int b, const std::stop_token& stop) {
  // poll() ignores a negative descriptor. It also reports hang-ups and errors in revents, which
  // count as input here, so that the next receive() finds the end.
  pollfd watched[] = {{.fd = a, .events = POLLIN}, {.fd = b, .events = POLLIN}};
  while (!stop.stop_requested()) {
    if (::poll(watched, 2, kStopCheckMs) > 0) return watched[0].revents != 0 ? a : b;
  }
  return -1;
}

// Empty at the end of the input.
std::string receive(int fd) {
  char buffer[16384];
  // A failed recv() counts as the end, also for the -1 that awaitInput() gives on a stop.
  return std::string(buffer, std::max<ssize_t>(0, ::recv(fd, buffer, sizeof buffer, 0)));
}

bool sendAll(int fd, std::string_view bytes) {
  return !bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
}

}  // namespace

FakeProxy::FakeProxy() : listener_(tcpSocket()) {
  sockaddr_in address = loopback(0);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof address;
  if (::bind(listener_, generic, size) != 0 || ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, generic, &size) != 0) {
    throw std::runtime_error("the proxy cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

FakeProxy::~FakeProxy() {
  // Requests the stop and joins, so serve() is done with the listener before it closes.
  thread_ = {};
  ::close(listener_);
}

void FakeProxy::serve(const std::stop_token& stop) {
  while (awaitInput(listener_, -1, stop) >= 0) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    tunnel(client, stop);
    ::close(client);
  }
}

void FakeProxy::tunnel(int client, const std::stop_token& stop) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const std::string more = receive(awaitInput(client, -1, stop));
    if (more.empty()) return;
    head += more;
  }
  heads_.add(head);

  const int target = tcpSocket();
  const shared::Defer close([&] { ::close(target); });
  // Parsing stops at the space: "CONNECT host:8443 HTTP/1.1" gives 8443.
  const sockaddr_in address = loopback(std::atoi(head.c_str() + head.find(':') + 1));
  if (::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  for (bool open = sendAll(client, "HTTP/1.1 200 OK\r\n\r\n"); open;) {
    const int from = awaitInput(client, target, stop);
    // An empty read makes sendAll() return false, which ends both directions.
    open = sendAll(from == client ? target : client, receive(from));
  }
}

}  // namespace quillmesh::test
