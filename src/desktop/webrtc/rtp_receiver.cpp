#include "desktop/webrtc/rtp_receiver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/endian/conversion.hpp>

#include "shared/log.h"

namespace quillmesh::desktop::webrtc {
namespace {

using shared::fail;
using shared::Result;

constexpr std::size_t kDatagramBytes = 2048;
// A key frame arrives as one burst that overflows the default; the kernel may grant less.
constexpr int kSocketBufferBytes = 4 << 20;

std::string lastError() { return std::generic_category().message(errno); }

Result<int> bindLoopback(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return fail("{}", lastError());
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  const sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return socket;
  }
  const auto failure = fail("{}", lastError());
  ::close(socket);
  return failure;
}

}  // namespace

Result<std::unique_ptr<RTPReceiver>> RTPReceiver::start(std::uint16_t port, Sink sink) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  const Result<int> socket = bindLoopback(port);
  if (!socket) return fail("failed to bind UDP port {}: {}", address, socket.error().message);
  return std::unique_ptr<RTPReceiver>(
      new RTPReceiver(*socket, std::move(address), std::move(sink)));
}

RTPReceiver::RTPReceiver(int socket, std::string address, Sink sink)
    : socket_(socket),
      address_(std::move(address)),
      sink_(std::move(sink)),
      forwarder_(&RTPReceiver::forward, this) {}

RTPReceiver::~RTPReceiver() {
  closed_ = true;
  // Reports ENOTCONN, but wakes the reader all the same.
  ::shutdown(socket_, SHUT_RD);
  forwarder_.join();
  ::close(socket_);
}

void RTPReceiver::forward() {
  shared::logf("WebRTC RTP receiver listening on UDP {}", address_);
  std::array<std::uint8_t, kDatagramBytes> buffer;
  for (;;) {
    const ssize_t size = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (closed_) return;
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) return shared::logf("UDP RTP read error: {}", lastError());
    if (const Result<> written = sink_(std::span(buffer).first(size)); !written) {
      shared::logf("Failed to write RTP packet to track: {}", written.error().message);
    }
  }
}

Result<> relabelRTP(std::span<std::uint8_t> packet, std::uint8_t payloadType, std::uint32_t ssrc) {
  constexpr std::size_t kHeaderBytes = 12;
  constexpr std::size_t kSsrcOffset = 8;
  constexpr std::uint8_t kMarkerBit = 0x80;
  if (packet.size() < kHeaderBytes || packet[0] >> 6 != 2) {
    return fail("a datagram of {} bytes is not RTP", packet.size());
  }
  packet[1] = (packet[1] & kMarkerBit) | payloadType;
  boost::endian::store_big_u32(&packet[kSsrcOffset], ssrc);
  return {};
}

}  // namespace quillmesh::desktop::webrtc
