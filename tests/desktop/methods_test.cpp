#include <netinet/in.h>

#include <future>

#include "desktop/desktop_fixture.h"
#include "desktop/webrtc/rtp_receiver.h"
#include "fakes/fake_stun_server.h"
#include "support/bridge_under_test.h"
#include "support/private_network.h"

namespace quillmesh::test {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr char kCandidate[] = "candidate:1 1 udp 2122260223 10.77.0.1 9 typ host";
const std::string kStartFailed = "-32001 failed to start desktop session: ";
// The fake capture tools end only when killed, so each offer may wait less for their first moments.
constexpr shared::Duration kQuickStartup = 50ms;

// A response's result as JSON text, or its error as "code message".
std::string outcomeOf(Json envelope) {
  if (envelope["ok"] == true) return shared::writeJson(envelope["result"]);
  return fmt::format("{} {}", envelope["error"]["code"].get<int>(),
                     envelope["error"]["message"].get<std::string>());
}

TEST(DesktopMethods, AreRefusedWithoutAConfiguredToken) {
  BridgeUnderTest bridge;
  for (const std::string method : {"offer", "ice", "close"}) {
    EXPECT_THAT(outcomeOf(bridge->rpc("quillmesh.desktop." + method)),
                StartsWith("-32001 remote desktop requires a bearer token"));
  }
}

class DesktopSessions : public InPrivateNetwork {
 protected:
  void SetUp() override {
    InPrivateNetwork::SetUp();
    if (IsSkipped()) return;
    stun.emplace();
    startBridge({.captureStartup = kQuickStartup});
  }

  void startBridge(desktop::Timings timings) {
    bridge.emplace(BridgeUnderTest::Options{.env = {{"BRIDGE_AUTH_TOKEN", "hush"},
                                                    {"LLM_API_KEY", "hush"},
                                                    {"BRIDGE_DESKTOP_STUN_HOST", kPrivateAddress},
                                                    {"DISPLAY", ":7"},
                                                    {"PATH", tools.path()}},
                                            .timings = {.desktop = timings}});
  }

  std::string call(const std::string& method, Json params = Json::object()) {
    return outcomeOf(bridge->client().rpc("quillmesh.desktop." + method, std::move(params)));
  }
  std::string offer(Json params = Json::object()) {
    params.emplace("sdpOffer", kOffer);
    return call("offer", std::move(params));
  }
  bool isLive(std::string_view id) {
    const Json candidate = {{"candidate", kCandidate}, {"sdpMid", "data"}};
    return call("ice", {{"sessionId", id}, {"candidate", candidate}}) == R"({"status":"ok"})";
  }

  LogCapture logs;
  FakeTools tools;
  std::optional<FakeStunServer> stun;
  std::optional<BridgeUnderTest> bridge;
};

TEST_F(DesktopSessions, AnswerWithTheClientsPayloadTypeAndEveryCandidate) {
  Json result = json(offer({{"iceServers", json(R"([{"urls":"turn:skipped"}])")}}));
  EXPECT_EQ(result["sessionId"], "default");
  EXPECT_THAT(result["sdpAnswer"].get<std::string>(),
              AllOf(HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), HasSubstr("a=sendonly"),
                    HasSubstr("msid:quillmesh-desktop video"), HasSubstr("typ host"),
                    HasSubstr(FakeStunServer::kPublicAddress)));

  const pid_t capture = tools.pid("captures");
  EXPECT_THAT(tools.lines("gst-launch-1.0.args"), ElementsAre(HasSubstr("display-name=:7 ")));
  EXPECT_THAT(tools.lines("env"), AllOf(Contains("DISPLAY=:7"), Not(Contains(HasSubstr("hush")))));

  EXPECT_EQ(call("close"), R"({"status":"closed"})");
  EXPECT_TRUE(processEnded(capture));
  EXPECT_TRUE(processEnded(tools.pid("injectors")));
  EXPECT_FALSE(isLive("default"));
}

TEST_F(DesktopSessions, PassTheirParamsToTheCaptureTool) {
  tools.remove("gst-launch-1.0");
  offer(json(R"({"display":" :7 ","width":"800px","height":-1,"fps":25,"useGpu":"on"})"));
  EXPECT_THAT(
      tools.lines("ffmpeg.args", 1),
      ElementsAre(AllOf(HasSubstr("-framerate 25 -video_size 1920x1080 -i :7 -vf scale=800:720 "),
                        HasSubstr("h264_nvenc"), HasSubstr("-b:v 2000k"))));
}

TEST_F(DesktopSessions, OutliveBadRequests) {
  offer();
  const std::string unmarshal = "-32602 failed to unmarshal candidate: ";
  const struct {
    std::string method, params, outcome;
  } cases[] = {
      {"offer", R"({"sdpOffer":" \r\n"})", "-32602 sdpOffer is required"},
      {"offer", R"({"sdpOffer":"v=0","display":"evil.test:0"})",
       kStartFailed + "invalid display name"},
      {"ice", R"({"candidate":"text"})", "-32602 candidate object is required"},
      {"ice", R"({"candidate":{"candidate":1}})", unmarshal},
      {"ice", R"({"candidate":{"SDPMLINEINDEX":70000}})", unmarshal},
      {"ice", R"({"candidate":{"sdpMLineIndex":0.5}})", unmarshal},
      {"ice", R"({"candidate":{"sdpMLineIndex":"0"}})", unmarshal},
      {"ice", R"({"candidate":{"candidate":"nonsense"}})",
       "-32003 failed to add ICE candidate: failed to add remote ICE candidate: malformed"},
      {"ice", R"({"sessionId":" x ","candidate":{}})",
       "-32003 failed to add ICE candidate: session x not found"},
      {"ice", R"({"candidate":{"candidate":"","sdpMid":null}})", R"({"status":"ok"})"},
      {"close", R"({"sessionId":"x"})", R"({"status":"closed"})"},
  };
  for (const auto& c : cases) EXPECT_THAT(call(c.method, json(c.params)), StartsWith(c.outcome));
  EXPECT_TRUE(isLive("default"));
}

TEST_F(DesktopSessions, ReplaceEachOtherAndEndWithTheBridge) {
  offer({{"sessionId", "first"}});
  const pid_t first = tools.pid("captures");
  offer({{"sessionId", "second"}});
  EXPECT_TRUE(logs.await("Stopping Remote Desktop session on RTP port 5004: first"));
  EXPECT_TRUE(processEnded(first));
  call("close", {{"sessionId", "first"}});
  EXPECT_TRUE(isLive("second"));

  const pid_t children[] = {tools.pid("captures", 1), tools.pid("injectors", 1)};
  bridge.reset();
  for (const pid_t child : children) EXPECT_TRUE(processEnded(child));
}

TEST_F(DesktopSessions, ThatFailLeaveNothingRunning) {
  offer();
  EXPECT_THAT(offer({{"sdpOffer", "hello"}}),
              StartsWith("-32002 failed to process SDP offer: failed to set remote description: "));
  EXPECT_FALSE(isLive("default"));
  EXPECT_THAT(offer({{"iceServers", {stun->url(), "turn:a.test"}}}),
              StartsWith(kStartFailed + "failed to init peer connection: "
                                        "failed to create WebRTC PeerConnection: "));
  {
    const auto squatter = must(desktop::webrtc::RTPReceiver::start(5004, nullptr));
    EXPECT_THAT(offer(), StartsWith(kStartFailed + "failed to start RTP receiver: "
                                                   "failed to bind UDP port 127.0.0.1:5004: "));
  }
  tools.remove("gst-launch-1.0");
  tools.remove("ffmpeg");
  EXPECT_EQ(offer(), kStartFailed +
                         "failed to start capture pipeline: failed to resolve pipeline command: "
                         "neither GStreamer (gst-launch-1.0) nor FFmpeg was found in PATH");
  tools.remove("xdotool");
  EXPECT_THAT(offer(), StartsWith(kStartFailed + "failed to start input injector: "
                                                 "failed to start xdotool process: "));
  for (const char* kind : {"injectors", "captures"}) {
    for (const std::string& pid : tools.lines(kind))
      EXPECT_TRUE(processEnded(std::stoi(pid))) << kind;
  }
}

TEST_F(DesktopSessions, EndWhenTheirCaptureEndsAtOnce) {
  startBridge({.captureStartup = kPatience});
  tools.install("gst-launch-1.0", "echo 'Unable to parse option value' >&2; exit 1");
  EXPECT_EQ(offer(), kStartFailed +
                         "failed to start capture pipeline: "
                         "the capture process ended: exit status 1");
  EXPECT_FALSE(isLive("default"));
}

TEST_F(DesktopSessions, GiveUpOnASilentStunServer) {
  startBridge({.iceGathering = 50ms, .captureStartup = kQuickStartup});
  const FakeStunServer silent(3478, FakeStunServer::Mode::Silent);
  EXPECT_EQ(offer({{"iceServers", {silent.url(), stun->url()}}}),
            "-32002 failed to process SDP offer: ICE gathering timed out");
  EXPECT_TRUE(logs.await("unused: " + stun->url()));
  EXPECT_FALSE(isLive("default"));
}

TEST_F(DesktopSessions, OfferLocalAddressesWhenTheStunServerHasNone) {
  // A name that the resolver refuses without asking anyone.
  EXPECT_THAT(offer({{"iceServers", {"stun:a;b"}}}), HasSubstr("typ host"));
}

TEST_F(DesktopSessions, ReplacedWhileGatheringFailAndSpareTheirSuccessor) {
  const FakeStunServer silent(3478, FakeStunServer::Mode::Silent);
  const Json params = {{"iceServers", {silent.url()}}};
  auto replacedOffer = std::async(std::launch::async, [&] { return offer(params); });
  silent.requests().await(1);
  EXPECT_THAT(offer(), HasSubstr("sdpAnswer"));
  // On a stalled machine the gathering gives up on the server first, and the offer is answered.
  EXPECT_THAT(replacedOffer.get(), AnyOf(HasSubstr("connection closed"), HasSubstr("sdpAnswer")));
  EXPECT_TRUE(isLive("default"));
}

TEST_F(DesktopSessions, KeepReadingAfterADatagramThatIsNotRTP) {
  offer();
  const shared::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in port{AF_INET, htons(5004), {htonl(INADDR_LOOPBACK)}};
  for (const std::string& datagram : {std::string(), std::string(20, '\x80'), std::string("abc")}) {
    ::sendto(socket.get(), datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr*>(&port), sizeof port);
  }
  EXPECT_TRUE(logs.await("Failed to write RTP packet to track: a datagram of 3 bytes"));
  EXPECT_EQ(logs.matching("Failed to write RTP packet").size(), 2);
}

}  // namespace
}  // namespace quillmesh::test
