// The desktop against a real browser.
#include <csignal>

#include "desktop/desktop_fixture.h"
#include "fakes/browser_peer.h"
#include "fakes/fake_stun_server.h"
#include "shared/process.h"
#include "support/bridge_under_test.h"
#include "support/private_network.h"
#include "support/virtual_display.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class Browser : public InPrivateNetwork {
 protected:
  static shared::Env::Map settings(const std::string& path) {
    return {{"BRIDGE_AUTH_TOKEN", "token"},
            {"BRIDGE_DESKTOP_STUN_HOST", kPrivateAddress},
            {"DISPLAY", VirtualDisplay::kName},
            {"PATH", path}};
  }

  // A PATH with nothing but these installed programs.
  std::string pathWith(std::initializer_list<const char*> programs) {
    for (const char* program : programs) {
      std::filesystem::create_symlink(
          shared::findExecutable(program, shared::Env::fromProcess()).value(),
          links_.path() / program);
    }
    return links_.path();
  }

  // More frames than the key frames alone would give before the wait ends.
  static void expectPicture(BrowserPeer& browser, int width, int height) {
    Json video;
    EXPECT_TRUE(waitFor([&] {
      video = browser.evaluate("video()");
      return video["framesDecoded"] > 40;
    })) << video;
    EXPECT_EQ(video["frameWidth"], width);
    EXPECT_EQ(video["frameHeight"], height);
  }

 private:
  TempDir links_;
};

TEST_F(Browser, SeesAndControlsTheScreenUntilTheBridgeStops) {
  const VirtualDisplay display;
  const FakeStunServer stun;
  shared::Env::Map env = settings(pathWith({"xdotool", "gst-launch-1.0"}));
  env["G_SLICE"] = "always-malloc";  // GLib's own allocator hides leaks from the sanitizer
  BridgeProcess bridge({.env = env});
  Client client(bridge.url(), {{"Authorization", "token"}});
  BrowserPeer browser;

  browser.connect(client);
  EXPECT_EQ(browser.evaluate("peer.connectionState"), "connected");
  expectPicture(browser, 1280, 720);
  EXPECT_EQ(browser.evaluate("view.srcObject.id"), "quillmesh-desktop");

  browser.send({{"type", "mouse_move"}, {"x", 0.25}, {"y", 0.75}});
  EXPECT_TRUE(waitFor([&] {
    return display.run({"xdotool", "getmouselocation"}).starts_with("x:320 y:540 ");
  }));

  const auto isDown = [&](const std::string& device) {
    return display.run({"xinput", "query-state", "Virtual core XTEST " + device}).contains("=down");
  };
  browser.send({{"type", "key_down"}, {"key", "$"}});
  browser.send({{"type", "mouse_down"}, {"button", 3}});
  EXPECT_TRUE(waitFor([&] { return isDown("keyboard") && isDown("pointer"); }));

  bridge.program().signal(SIGTERM);
  EXPECT_EQ(bridge.program().wait(), 0) << bridge.program().output();
  EXPECT_FALSE(isDown("keyboard"));
  EXPECT_FALSE(isDown("pointer"));
}

TEST_F(Browser, DecodesFFmpegAtTheRequestedSizeAgainAfterReconnecting) {
  const VirtualDisplay display;
  const FakeStunServer stun;
  BridgeUnderTest bridge({.env = settings(pathWith({"xdotool", "ffmpeg"}))});
  BrowserPeer browser;
  for (const int width : {640, 320}) {
    browser.connect(bridge.client(), {{"width", width}, {"height", 361}});
    expectPicture(browser, width, 360);
  }
}

TEST_F(Browser, OnlySoundMessagesOfTheInputChannelAreInjected) {
  const LogCapture logs;
  const FakeTools tools;
  const FakeStunServer stun;
  BridgeUnderTest bridge({.env = settings(tools.path())});
  BrowserPeer browser;
  browser.connect(bridge.client());

  browser.evaluate(R"(
      other.send('{"type":"key_down","key":"a"}');
      input.send('not json');
      input.send('');
      input.send(new Uint8Array());
      input.send('{"type":"KEY_DOWN"}');
      input.send('{"type":"key_down","key":"b"}');
      input.send(new TextEncoder().encode('{"type":"key_up","key":"b"}')))");
  EXPECT_THAT(tools.lines("input", 2), ElementsAre("keydown b", "keyup b"));
  EXPECT_TRUE(logs.await("Data channel 'other'-'"));
  EXPECT_TRUE(logs.await("Failed to unmarshal input event: "));
  EXPECT_TRUE(logs.await("Failed to inject input event: unsupported input type: KEY_DOWN"));
}

TEST_F(Browser, IsCutOffWhenItsCertificateIsNotTheOffered) {
  const LogCapture logs;
  const FakeTools tools;
  const FakeStunServer stun;
  BridgeUnderTest bridge({.env = settings(tools.path())});
  BrowserPeer browser;

  std::string offer = browser.offer();
  const std::string fingerprint = offer.substr(offer.find("sha-256 "), 10);
  offer = boost::replace_all_copy(offer, fingerprint,
                                  fingerprint.ends_with("00") ? "sha-256 01" : "sha-256 00");
  browser.evaluate(R"(void opened.then(() => input.send('{"type":"key_down","key":"a"}')))");
  browser.negotiate(bridge.client(), {{"sdpOffer", offer}});

  EXPECT_TRUE(logs.await("certificate does not match"));
  EXPECT_TRUE(logs.await("Closing WebRTC server..."));
  bridge->result("quillmesh.desktop.close");
  EXPECT_THAT(tools.lines("input"), IsEmpty());
}

}  // namespace
}  // namespace quillmesh::test
