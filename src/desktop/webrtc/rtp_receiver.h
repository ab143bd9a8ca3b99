#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "shared/error.h"

namespace quillmesh::desktop::webrtc {

// Reads the capture tool's datagrams from a loopback UDP port. It has a thread of its own, so that
// busy I/O threads cannot make the picture stutter.
class RTPReceiver {
 public:
  // Called on the receiver's thread; it may change the bytes, which are valid until it returns.
  using Sink = std::function<shared::Result<>(std::span<std::uint8_t> datagram)>;

  static shared::Result<std::unique_ptr<RTPReceiver>> start(std::uint16_t port, Sink sink);

  // Joins the thread and frees the port.
  ~RTPReceiver();

 private:
  RTPReceiver(int socket, std::string address, Sink sink);
  void forward();

  const int socket_;
  const std::string address_;
  const Sink sink_;
  std::atomic<bool> closed_ = false;
  std::thread forwarder_;
};

// Gives an RTP packet another payload type and source; fails when it is not one.
shared::Result<> relabelRTP(std::span<std::uint8_t> packet, std::uint8_t payloadType,
                            std::uint32_t ssrc);

}  // namespace quillmesh::desktop::webrtc
