// The remote desktop at 1280x720 with software encoding, seen by Chromium: the frames that it
// decodes beside those captured, and the time from a data channel event to the pointer's move
// beside that of a line written straight to xdotool.
#include <thread>

#include "fakes/browser_peer.h"
#include "fakes/fake_stun_server.h"
#include "shared/process.h"
#include "support/load.h"
#include "support/private_network.h"
#include "support/virtual_display.h"

// Last, since it defines common words as macros.
#include <X11/Xlib.h>

namespace quillmesh::bench {
namespace {

using test::VirtualDisplay;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kCapturedPerSecond = 30;
constexpr auto kWatchTime = 10s;
constexpr int kMoves = 200;

using Connection = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

Connection openDisplay() {
  Connection connection(XOpenDisplay(VirtualDisplay::kName), XCloseDisplay);
  if (!connection) throw std::runtime_error("the display does not open");
  return connection;
}

// Moves coloured tiles across the whole screen, so that every frame gives the encoder work.
void animate(const std::stop_token& stop) {
  constexpr int kTile = 40;
  const Connection connection = openDisplay();
  Display* const x = connection.get();
  for (int frame = 0; !stop.stop_requested(); ++frame) {
    for (int top = 0; top < kHeight; top += kTile) {
      for (int left = 0; left < kWidth + kTile; left += kTile) {
        XSetForeground(x, DefaultGC(x, 0), (left * 7919 + top * 104729) & 0xFFFFFF);
        XFillRectangle(x, DefaultRootWindow(x), DefaultGC(x, 0), left - frame * 3 % kTile, top,
                       kTile, kTile);
      }
    }
    XSync(x, False);
    std::this_thread::sleep_for(16ms);
  }
}

int pointerColumn(Display* x) {
  Window window = 0;
  int column = 0;
  int ignored = 0;
  unsigned buttons = 0;
  XQueryPointer(x, DefaultRootWindow(x), &window, &window, &column, &ignored, &ignored, &ignored,
                &buttons);
  return column;
}

// On the clock that the page reads too.
double nowMs() {
  return std::chrono::duration<double, std::milli>(shared::systemNow().time_since_epoch()).count();
}

// Prints the delay from the time that `sentAt` gives to the arrival of each move that `move` makes.
void measureMoves(std::string_view name, const std::function<void(int column)>& move,
                  const std::function<double()>& sentAt) {
  const Connection x = openDisplay();
  std::vector<double> delays;
  for (int column = 1; column <= kMoves; ++column) {
    move(column);
    const shared::SteadyTime deadline = shared::deadlineAfter(test::kPatience);
    while (pointerColumn(x.get()) != column) {
      if (shared::steadyNow() > deadline) throw std::runtime_error("the pointer did not move");
      std::this_thread::sleep_for(100us);
    }
    const double arrivedAt = nowMs();
    delays.push_back(arrivedAt - sentAt());
  }
  std::ranges::sort(delays);
  fmt::print("{:<32} p50 {:5.1f} ms   p99 {:5.1f} ms\n", name, delays[kMoves / 2],
             delays[kMoves * 99 / 100]);
}

void measureFrames(test::BrowserPeer& browser, pid_t bridge) {
  test::waitFor([&] { return browser.evaluate("video()")["framesDecoded"] > kCapturedPerSecond; });
  const shared::Duration cpuBefore = cpuTime(bridge);
  shared::Json before = browser.evaluate("video()");
  std::this_thread::sleep_for(kWatchTime);
  shared::Json after = browser.evaluate("video()");
  const auto gained = [&](const char* key) {
    return after.value(key, 0.0) - before.value(key, 0.0);
  };

  const double seconds = gained("timestamp") / 1000;
  const double decoded = gained("framesDecoded") / seconds;
  fmt::print("frames/s at {}x{}: captured {:.1f}, decoded {:.1f}, ratio {:.2f}\n",
             after.value("frameWidth", 0), after.value("frameHeight", 0), kCapturedPerSecond,
             decoded, decoded / kCapturedPerSecond);
  fmt::print("{:.0f} kbit/s, {:.0f} packets lost; bridge {:.1f}% of a core, {:.1f} MiB\n",
             gained("bytesReceived") * 8 / 1000 / seconds, gained("packetsLost"),
             100.0 * (cpuTime(bridge) - cpuBefore) / kWatchTime, residentBytes(bridge) / 1048576.0);
}

void measureInputThroughBridge(test::BrowserPeer& browser) {
  // Sent after a random pause, so that the moves do not fall into step with the bridge's tick.
  const auto move = [&](int column) {
    browser.evaluate(fmt::format(R"(setTimeout(() => {{
          window.sentAt = performance.timeOrigin + performance.now();
          input.send('{{"type":"mouse_move","x":{},"y":0.5}}');
        }}, 20 + 16 * Math.random()))",
                                 (column + 0.5) / kWidth));
  };
  measureMoves("input through the bridge", move,
               [&] { return browser.evaluate("sentAt").get<double>(); });
}

void measureInputDirectly() {
  shared::Env::Map env = shared::Env::fromProcess().variables();
  env["DISPLAY"] = VirtualDisplay::kName;
  const auto xdotool = test::must(shared::Process::start(
      {.program = "xdotool", .args = {"-"}, .env = shared::Env(env), .in = shared::Stdio::Pipe}));
  double sentAt = 0;
  const auto move = [&](int column) {
    std::this_thread::sleep_for(20ms);
    sentAt = nowMs();
    test::must(xdotool->write(fmt::format("mousemove {} 0\n", column)));
  };
  measureMoves("input straight to xdotool", move, [&] { return sentAt; });
}

void measure() {
  test::enterPrivateNetwork();
  const VirtualDisplay display;
  const std::jthread animation(animate);
  const test::FakeStunServer stun;
  test::BridgeProcess bridge(
      {.env = {{"BRIDGE_AUTH_TOKEN", "token"}, {"DISPLAY", VirtualDisplay::kName}}});
  test::Client client(bridge.url(), {{"Authorization", "token"}});
  test::BrowserPeer browser;
  browser.connect(client, {{"iceServers", {stun.url()}}});

  measureFrames(browser, bridge.program().pid());
  measureInputThroughBridge(browser);
  measureInputDirectly();
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::measure); }
