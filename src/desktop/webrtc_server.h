#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/host.h"
#include "desktop/input_injector.h"
#include "desktop/webrtc/peer_connection.h"
#include "desktop/webrtc/rtp_receiver.h"

namespace quillmesh::desktop {

// The WebRTC end of one session: it answers the offer, forwards the capture tool's RTP into the
// video track and hands the messages of the "input" channel to the injector.
//
// Thread-safe. What is not a coroutine blocks, so call it off the I/O threads. A client that
// goes away does not close it; call Close() before dropping it.
class WebRTCServer : public std::enable_shared_from_this<WebRTCServer> {
 public:
  WebRTCServer(const Host& host, std::shared_ptr<XdotoolInjector> injector)
      : host_(host), inputInjector_(std::move(injector)) {}

  // Without URLs the STUN server is port 19302 of BRIDGE_DESKTOP_STUN_HOST.
  awaitable<shared::Result<>> InitPeerConnection(std::vector<std::string> iceServers);

  shared::Result<> StartRTPReceiver(std::uint16_t port);

  // The answer, with every candidate in it. Close() ends the wait for them.
  awaitable<shared::Result<std::string>> ProcessOffer(std::string sdpOffer);

  shared::Result<> AddICECandidate(const webrtc::ICECandidate& candidate);

  // On return the port is free and no more input is injected. Idempotent.
  void Close();

 private:
  shared::Result<> createConnection(const std::string& stunServer);
  webrtc::PeerConnection::Handlers makeHandlers();
  void injectMessage(std::string_view bytes);
  shared::Result<> negotiate(std::string_view sdpOffer);
  shared::Result<std::string> completeAnswer();
  // Why there is no connection, as the failure of `step`. Called with mu_ held.
  std::unexpected<shared::Error> notOpen(std::string_view step) const;

  const Host& host_;
  const std::shared_ptr<XdotoolInjector> inputInjector_;
  shared::Event gatheredOrClosed_;

  // Guards all below and is held across calls into the connection. The connection's and the
  // receiver's threads never take it, since Close() joins them while holding it.
  std::mutex mu_;
  std::unique_ptr<webrtc::PeerConnection> peerConnection_;
  std::unique_ptr<webrtc::RTPReceiver> udpListener_;  // writes to peerConnection_, so it ends first
  bool isClosed_ = false;
};

}  // namespace quillmesh::desktop
