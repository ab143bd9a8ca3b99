#include "desktop/webrtc_server.h"

#include "shared/log.h"
#include "shared/net/resolver.h"
#include "shared/text.h"

namespace quillmesh::desktop {
namespace {

using shared::fail;
using shared::Result;

constexpr std::string_view kDefaultStunHost = "stun.l.google.com";
constexpr std::uint16_t kStunPort = 19302;
constexpr std::string_view kCreateStep = "create WebRTC PeerConnection";

std::unexpected<shared::Error> failed(std::string_view step, const shared::Error& cause) {
  return fail("failed to {}: {}", step, cause.message);
}

// GStreamer takes one STUN server: the first, once all have been found valid.
Result<webrtc::StunServer> chooseStunServer(const std::vector<std::string>& urls,
                                            const shared::Env& env) {
  if (urls.empty()) {
    return webrtc::StunServer{env.EnvOrDefault("BRIDGE_DESKTOP_STUN_HOST", kDefaultStunHost),
                              kStunPort};
  }
  for (const std::string& url : urls) {
    if (Result<webrtc::StunServer> server = webrtc::parseStunURL(url); !server) return server;
  }
  if (urls.size() > 1) {
    shared::logf("Only the first STUN server is used; unused: {}",
                 fmt::join(std::span(urls).subspan(1), " "));
  }
  return webrtc::parseStunURL(urls.front());
}

// The server's address as GStreamer takes it; empty when it is not found. Given a name that it
// cannot resolve, GStreamer gathers for ever, and a host without internet could serve nobody.
awaitable<std::string> locate(const Host& host, const webrtc::StunServer& server) {
  auto found = co_await shared::withTimeout(shared::net::resolve(host.runtime, server.host),
                                            host.timings.stunLookup);
  if (!found || !*found) {
    shared::logf("Warning: STUN server {} was not found. Using local addresses only",
                 shared::quote(server.host));
    co_return "";
  }
  const shared::net::Addresses& addresses = **found;
  const auto v4 = std::ranges::find_if(addresses, &boost::asio::ip::address::is_v4);
  if (v4 != addresses.end()) co_return fmt::format("stun://{}:{}", v4->to_string(), server.port);
  co_return fmt::format("stun://[{}]:{}", addresses.front().to_string(), server.port);
}

}  // namespace

awaitable<Result<>> WebRTCServer::InitPeerConnection(std::vector<std::string> iceServers) {
  const Result<webrtc::StunServer> server = chooseStunServer(iceServers, host_.env);
  if (!server) co_return failed(kCreateStep, server.error());
  const std::string address = co_await locate(host_, *server);
  co_return co_await host_.runtime.blocking([&] { return createConnection(address); });
}

Result<> WebRTCServer::createConnection(const std::string& stunServer) {
  auto connection = webrtc::PeerConnection::create(stunServer, makeHandlers());
  if (!connection) return failed(kCreateStep, connection.error());
  if (const Result<> created = (*connection)->createVideoTrack(); !created) {
    return failed("create video track", created.error());
  }
  if (const Result<> added = (*connection)->addVideoTrack("video", "quillmesh-desktop"); !added) {
    return failed("add video track", added.error());
  }
  const std::lock_guard lock(mu_);
  peerConnection_ = std::move(*connection);
  return {};
}

webrtc::PeerConnection::Handlers WebRTCServer::makeHandlers() {
  webrtc::PeerConnection::Handlers handlers;
  handlers.gatheringComplete = [this] { gatheredOrClosed_.set(); };
  handlers.channelOpened = [](std::string_view label, int id) {
    shared::logf("Data channel '{}'-'{}' opened", shared::escaped(label), id);
  };
  handlers.message = [this](std::string_view label, std::string_view bytes) {
    if (label == "input") injectMessage(bytes);
  };
  handlers.certificateMismatch = [this] {
    shared::logLine("The WebRTC peer's certificate does not match the offer's fingerprint");
    // Closing joins the thread that is calling.
    host_.runtime.postBlocking([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->Close();
    });
  };
  return handlers;
}

void WebRTCServer::injectMessage(std::string_view bytes) {
  const Result<InputEvent> event = decodeInputEvent(bytes);
  if (!event) return shared::logf("Failed to unmarshal input event: {}", event.error().message);
  if (const Result<> injected = inputInjector_->Inject(*event); !injected) {
    shared::logf("Failed to inject input event: {}", injected.error().message);
  }
}

Result<> WebRTCServer::StartRTPReceiver(std::uint16_t port) {
  const std::lock_guard lock(mu_);
  if (!peerConnection_) return notOpen("forward RTP");
  auto receiver = webrtc::RTPReceiver::start(
      port, std::bind_front(&webrtc::PeerConnection::writeRTP, peerConnection_.get()));
  if (!receiver) return shared::errorOf(receiver);
  udpListener_ = std::move(*receiver);
  return {};
}

awaitable<Result<std::string>> WebRTCServer::ProcessOffer(std::string sdpOffer) {
  const Result<> negotiated = co_await host_.runtime.blocking([&] { return negotiate(sdpOffer); });
  if (!negotiated) co_return shared::errorOf(negotiated);
  const bool inTime = co_await gatheredOrClosed_.waitFor(host_.timings.iceGathering);
  if (!inTime) co_return fail("ICE gathering timed out");
  co_return co_await host_.runtime.blocking([&] { return completeAnswer(); });
}

Result<> WebRTCServer::negotiate(std::string_view sdpOffer) {
  constexpr std::string_view kFirstStep = "set remote description";
  const std::lock_guard lock(mu_);
  if (!peerConnection_) return notOpen(kFirstStep);
  if (const Result<> set = peerConnection_->setRemoteDescription(sdpOffer); !set) {
    return failed(kFirstStep, set.error());
  }
  if (const Result<> created = peerConnection_->createAnswer(); !created) {
    return failed("create SDP answer", created.error());
  }
  if (const Result<> set = peerConnection_->setLocalDescription(); !set) {
    return failed("set local description", set.error());
  }
  return {};
}

Result<std::string> WebRTCServer::completeAnswer() {
  const std::lock_guard lock(mu_);
  if (!peerConnection_) return notOpen("gather ICE candidates");
  std::string answer = peerConnection_->localDescription();
  if (answer.empty()) return fail("local description is nil after gathering");
  return answer;
}

Result<> WebRTCServer::AddICECandidate(const webrtc::ICECandidate& candidate) {
  constexpr std::string_view kStep = "add remote ICE candidate";
  const std::lock_guard lock(mu_);
  if (!peerConnection_) return notOpen(kStep);
  const Result<> added = peerConnection_->addICECandidate(candidate);
  if (!added) return failed(kStep, added.error());
  return {};
}

void WebRTCServer::Close() {
  const std::lock_guard lock(mu_);
  if (std::exchange(isClosed_, true)) return;
  shared::logLine("Closing WebRTC server...");
  udpListener_.reset();
  peerConnection_.reset();
  gatheredOrClosed_.set();
}

std::unexpected<shared::Error> WebRTCServer::notOpen(std::string_view step) const {
  return isClosed_ ? failed(step, {"connection closed"}) : fail("peer connection not initialized");
}

}  // namespace quillmesh::desktop
