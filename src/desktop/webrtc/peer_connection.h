#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/webrtc/ice.h"
#include "shared/error.h"

namespace quillmesh::desktop::webrtc {

// The answering end of a WebRTC connection that sends one H.264 track, over GStreamer's webrtcbin.
//
// Nothing is sent to the peer or taken from it until its DTLS certificate has matched the offer.
// Every call may block, the destructor too, and only writeRTP may overlap another call.
class PeerConnection {
 public:
  // Called on GStreamer's threads until the destructor returns. None may call the connection.
  struct Handlers {
    std::function<void()> gatheringComplete;
    std::function<void(std::string_view label, int id)> channelOpened;
    std::function<void(std::string_view label, std::string_view bytes)> message;
    // The peer is not the one who made the offer; the owner should close the connection.
    std::function<void()> certificateMismatch;
  };

  // `stunServer` is "stun://address:port", or empty for none.
  static shared::Result<std::unique_ptr<PeerConnection>> create(const std::string& stunServer,
                                                                Handlers handlers);
  virtual ~PeerConnection() = default;

  // The steps of the negotiation, each called once and in this order.
  virtual shared::Result<> createVideoTrack() = 0;
  virtual shared::Result<> addVideoTrack(const char* trackId, const char* streamId) = 0;
  virtual shared::Result<> setRemoteDescription(std::string_view offer) = 0;
  virtual shared::Result<> createAnswer() = 0;
  virtual shared::Result<> setLocalDescription() = 0;

  // The answer with the candidates gathered so far; empty when there is none.
  virtual std::string localDescription() = 0;

  virtual shared::Result<> addICECandidate(const ICECandidate& candidate) = 0;

  // Sends `packet` with the negotiated payload type and source, or drops it while nobody is
  // connected. Fails when it is not RTP. Never blocks.
  virtual shared::Result<> writeRTP(std::span<std::uint8_t> packet) = 0;
};

}  // namespace quillmesh::desktop::webrtc
