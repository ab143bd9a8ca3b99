#include "desktop/webrtc/peer_connection.h"

#include <gst/app/gstappsrc.h>

#include <boost/algorithm/string/replace.hpp>

#include "desktop/webrtc/gstreamer.h"
#include "desktop/webrtc/offer.h"
#include "desktop/webrtc/rtp_receiver.h"

namespace quillmesh::desktop::webrtc {
namespace {

using gst::Owned;
using shared::fail;
using shared::Result;
using Description = Owned<GstWebRTCSessionDescription>;

// Beyond this much unsent video the oldest packets go: a late picture is worth nothing.
constexpr guint64 kMaxUnsentBytes = 4 << 20;

Description parseDescription(const std::string& offer) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(offer.c_str(), &message);
  return Description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));
}

Owned<GstCaps> videoCaps(std::uint8_t payloadType, std::uint32_t ssrc) {
  const std::string text = fmt::format(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
      "packetization-mode=(string)1,payload={},ssrc=(uint){}",
      payloadType, ssrc);
  return Owned<GstCaps>(gst_caps_from_string(text.c_str()));
}

// Left on, libnice asks the network's router to open ports to this host.
void disableUPnP(GstElement* webrtc) {
  const auto ice = gst::property<GObject>(webrtc, "ice-agent");
  g_object_set(gst::property<GObject>(ice.get(), "agent").get(), "upnp", FALSE, nullptr);
}

class WebRTCBin final : public PeerConnection {
 public:
  explicit WebRTCBin(Handlers handlers) : handlers_(std::move(handlers)) {}

  // Stopping the pipeline ends the threads that call back.
  ~WebRTCBin() override { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

  Result<> open(const std::string& stunServer) {
    gst::logErrorsOf(pipeline_.get());
    const auto added = gst::addElement(pipeline_.get(), "webrtcbin");
    if (!added) return shared::errorOf(added);
    webrtc_ = *added;
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!stunServer.empty()) g_object_set(webrtc_, "stun-server", stunServer.c_str(), nullptr);
    disableUPnP(webrtc_);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(onDataChannel), this);
    return changeState(GST_STATE_READY);
  }

  Result<> createVideoTrack() override {
    const auto added = gst::addElement(pipeline_.get(), "appsrc");
    if (!added) return shared::errorOf(added);
    source_ = *added;
    g_object_set(source_, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME,
                 "max-bytes", kMaxUnsentBytes, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM,
                 nullptr);
    return {};
  }

  Result<> addVideoTrack(const char* trackId, const char* streamId) override {
    const Owned<GstPad> from(gst_element_get_static_pad(source_, "src"));
    const Owned<GstPad> to(gst_element_request_pad_simple(webrtc_, "sink_%u"));
    if (!to || gst_pad_link(from.get(), to.get()) != GST_PAD_LINK_OK) {
      return fail("webrtcbin refused the track");
    }
    g_object_set(to.get(), "msid", streamId, nullptr);
    transceiver_ = gst::property<GObject>(to.get(), "transceiver");
    g_object_set(transceiver_.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 nullptr);
    trackId_ = trackId;
    return changeState(GST_STATE_PLAYING);
  }

  Result<> setRemoteDescription(std::string_view sdp) override {
    Result<Offer> offer = parseOffer(sdp);
    if (!offer) return shared::errorOf(offer);
    offer_ = std::move(*offer);
    // A track without the client's payload type is answered as inactive.
    const Owned<GstCaps> caps = videoCaps(offer_.h264PayloadType, ssrc_);
    g_object_set(source_, "caps", caps.get(), nullptr);
    g_object_set(transceiver_.get(), "codec-preferences", caps.get(), nullptr);
    payloadType_ = offer_.h264PayloadType;
    return describe("set-remote-description", parseDescription(offer_.sdp));
  }

  Result<> createAnswer() override {
    const auto promise = gst::call(webrtc_, "create-answer", nullptr);
    if (!promise) return shared::errorOf(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise->get()), "answer",
                      GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (answer == nullptr) return fail("webrtcbin gave no answer");
    answer_.reset(answer);
    return {};
  }

  Result<> setLocalDescription() override { return describe("set-local-description", answer_); }

  std::string localDescription() override {
    const auto local = gst::property<GstWebRTCSessionDescription>(webrtc_, "local-description");
    if (!local) return "";
    std::string answer = Owned<gchar>(gst_sdp_message_as_text(local->sdp)).get();
    // webrtcbin names the track after its transceiver, which cannot be renamed.
    boost::replace_all(answer, GST_OBJECT_NAME(transceiver_.get()), trackId_);
    return answer;
  }

  Result<> addICECandidate(const ICECandidate& candidate) override {
    if (offer_.mids.empty()) return fail("remote description is not set");
    const Result<unsigned> section = findSection(candidate, offer_.mids);
    if (!section) return shared::errorOf(section);
    const Result<std::string> line = usableCandidate(candidate.candidate);
    if (!line) return shared::errorOf(line);
    if (!line->empty())
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", *section, line->c_str());
    return {};
  }

  Result<> writeRTP(std::span<std::uint8_t> packet) override {
    const Result<> relabelled = relabelRTP(packet, payloadType_, ssrc_);
    if (relabelled && peer_ == Peer::Verified) {
      gst_app_src_push_buffer(GST_APP_SRC(source_),
                              gst_buffer_new_memdup(packet.data(), packet.size()));
    }
    return relabelled;
  }

 private:
  enum class Peer { Unknown, Verified, Impostor };

  Result<> changeState(GstState state) {
    if (gst_element_set_state(pipeline_.get(), state) != GST_STATE_CHANGE_FAILURE) return {};
    return fail("webrtcbin did not start; is GStreamer's libnice plugin installed?");
  }

  Result<> describe(const char* action, const Description& description) {
    const auto done = gst::call(webrtc_, action, description.get());
    if (!done) return shared::errorOf(done);
    return {};
  }

  // webrtcbin accepts any certificate. An offer without BUNDLE gives the video and the data
  // channels a handshake each, so both are looked at.
  Peer identifyPeer() const {
    const Owned<GObject> users[] = {gst::property<GObject>(transceiver_.get(), "sender"),
                                    gst::property<GObject>(webrtc_, "sctp-transport")};
    Peer peer = Peer::Unknown;
    for (const Owned<GObject>& user : users) {
      const auto dtls = gst::property<GObject>(user.get(), "transport");
      if (!dtls) continue;
      const auto certificate = gst::property<gchar>(dtls.get(), "remote-certificate");
      if (!certificate) return Peer::Unknown;
      if (!matchesFingerprint(certificate.get(), offer_.fingerprints)) return Peer::Impostor;
      peer = Peer::Verified;
    }
    return peer;
  }

  bool verifyPeer() {
    if (peer_ == Peer::Unknown) {
      peer_ = identifyPeer();
      if (peer_ == Peer::Impostor) handlers_.certificateMismatch();
    }
    return peer_ == Peer::Verified;
  }

  void deliver(GObject* channel, std::string_view bytes) {
    if (verifyPeer()) handlers_.message(labelOf(channel), bytes);
  }

  static std::string labelOf(GObject* channel) {
    const auto label = gst::property<gchar>(channel, "label");
    return label ? label.get() : "";
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, WebRTCBin* self) {
    const int state = gst::intProperty(webrtc, "ice-gathering-state");
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->handlers_.gatheringComplete();
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, WebRTCBin* self) {
    const int state = gst::intProperty(webrtc, "connection-state");
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) self->verifyPeer();
  }

  static void onDataChannel(GstElement*, GObject* channel, WebRTCBin* self) {
    g_signal_connect(channel, "on-message-string", G_CALLBACK(onText), self);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(onBinary), self);
    self->handlers_.channelOpened(labelOf(channel), gst::intProperty(channel, "id"));
  }

  // An empty message comes as null.
  static void onText(GObject* channel, const gchar* text, WebRTCBin* self) {
    self->deliver(channel, text ? text : "");
  }

  static void onBinary(GObject* channel, GBytes* bytes, WebRTCBin* self) {
    gsize size = 0;
    const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    self->deliver(channel, {static_cast<const char*>(data), size});
  }

  const Handlers handlers_;
  const std::uint32_t ssrc_ = g_random_int_range(1, G_MAXINT32);
  const Owned<GstElement> pipeline_{GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)))};
  GstElement* webrtc_ = nullptr;  // owned by pipeline_
  GstElement* source_ = nullptr;  // owned by pipeline_
  Owned<GObject> transceiver_;
  std::string trackId_;
  Offer offer_;  // set before the first callback that reads it
  Description answer_;
  std::atomic<std::uint8_t> payloadType_ = 0;
  std::atomic<Peer> peer_ = Peer::Unknown;  // written by the callbacks, which share one thread
};

}  // namespace

Result<std::unique_ptr<PeerConnection>> PeerConnection::create(const std::string& stunServer,
                                                               Handlers handlers) {
  if (const Result<> ready = gst::initialize(); !ready) return shared::errorOf(ready);
  auto connection = std::make_unique<WebRTCBin>(std::move(handlers));
  if (const Result<> opened = connection->open(stunServer); !opened) return shared::errorOf(opened);
  return connection;
}

}  // namespace quillmesh::desktop::webrtc
