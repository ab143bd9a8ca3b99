#include "fakes/fake_stun_server.h"

#include <arpa/inet.h>

#include "support/private_network.h"

namespace quillmesh::test {
namespace {

constexpr std::size_t kHeaderBytes = 20;
constexpr std::uint32_t kMagicCookie = 0x2112A442;

// A binding success with the request's cookie and id, and one XOR-MAPPED-ADDRESS.
std::string bindingResponse(std::string_view request, const sockaddr_in& client) {
  using namespace std::string_literals;
  const std::uint16_t port = client.sin_port ^ htons(kMagicCookie >> 16);
  const std::uint32_t address = ::inet_addr(FakeStunServer::kPublicAddress) ^ htonl(kMagicCookie);
  return "\x01\x01\x00\x0C"s.append(request.substr(4, kHeaderBytes - 4))
      .append("\x00\x20\x00\x08\x00\x01"s)
      .append(reinterpret_cast<const char*>(&port), sizeof port)
      .append(reinterpret_cast<const char*>(&address), sizeof address);
}

}  // namespace

FakeStunServer::FakeStunServer(std::uint16_t port, Mode mode)
    : url_(fmt::format("stun:{}:{}", kPrivateAddress, port)),
      socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), url_);
  }
  thread_ = std::jthread([this, mode](const std::stop_token& stop) { serve(stop, mode); });
}

void FakeStunServer::serve(const std::stop_token& stop, Mode mode) {
  const std::stop_callback wake(stop, [this] { ::shutdown(socket_.get(), SHUT_RD); });
  while (!stop.stop_requested()) {
    std::string request(kHeaderBytes, '\0');
    sockaddr_in client{};
    auto* const from = reinterpret_cast<sockaddr*>(&client);
    socklen_t size = sizeof client;
    if (::recvfrom(socket_.get(), request.data(), request.size(), 0, from, &size) <= 0) continue;
    requests_.add(request);
    if (mode == Mode::Silent) continue;
    const std::string response = bindingResponse(request, client);
    ::sendto(socket_.get(), response.data(), response.size(), 0, from, size);
  }
}

}  // namespace quillmesh::test
