#include <sys/wait.h>

#include <csignal>

#include "desktop/desktop_fixture.h"
#include "desktop/input_injector.h"

namespace quillmesh::test {
namespace {

using namespace desktop;
using testing::ElementsAre;
using testing::StartsWith;

TEST(InputEvents, AreDecodedStrictlyByTypeAndLooselyByKey) {
  const InputEvent event =
      must(decodeInputEvent(R"({"TYPE":"scroll","x":1,"Y":0.5,"button":4,"key":null,"more":[]})"));
  EXPECT_EQ(std::tie(event.Type, event.X, event.Y, event.Button, event.Key),
            std::tuple("scroll", 1, 0.5, 4, ""));
  for (const char* message : {"", "[]", "{} {}", R"({"x":"1"})", R"({"x":1e999})", R"({"key":1})",
                              R"({"button":4.0})", R"({"button":99999999999999999999})"}) {
    EXPECT_FALSE(decodeInputEvent(message)) << message;
  }
}

TEST(InputEvents, KeysBecomeOneKeysymOrNothing) {
  const std::pair<const char*, const char*> mapped[] = {
      {" Tab ", "Tab"}, {"CONTROL", "ctrl"}, {"Meta", "super"},   {"ArrowLeft", "Left"},
      {"a", "a"},       {"A", "A"},          {"F11", "F11"},      {"ctrl+c", "ctrl+c"},
      {" ", "space"},   {"$", "dollar"},     {"PageUp", "Prior"}, {"+", "plus"},
      {"é", "U00E9"},   {"😀", "U1F600"}};
  for (const auto& [key, keysym] : mapped) EXPECT_EQ(sanitizeKey(key), keysym) << key;
  for (char c = ' '; c <= '~'; ++c) EXPECT_TRUE(sanitizeKey({&c, 1})) << c;
  for (const char* key :
       {"", "  ", "\n", "a\nexec id", "a exec id", "$HOME", "--help", "éé", "\xFF"}) {
    EXPECT_EQ(sanitizeKey(key), std::nullopt) << key;
  }
  EXPECT_EQ(sanitizeKey(std::string(65, 'a')), std::nullopt);
}

class Injector : public WithFakeTools {
 protected:
  void start() { must(runtime.blockOn(injector->Start())); }

  // The error's message; empty when there is none.
  std::string inject(std::string_view event) {
    const auto outcome = injector->Inject(must(decodeInputEvent(event)));
    return outcome ? "" : outcome.error().message;
  }

  // Once it has recorded `lines` lines.
  void killProcess(std::size_t lines) {
    tools.lines("input", lines);
    const pid_t pid = tools.pid("injectors");
    ::kill(pid, SIGKILL);
    siginfo_t end;
    ::waitid(P_PID, pid, &end, WEXITED | WNOWAIT);
  }

  const std::shared_ptr<XdotoolInjector> injector = std::make_shared<XdotoolInjector>(host, ":7");
};

TEST_F(Injector, WritesOneLinePerEventAndReleasesWhatIsLeftDown) {
  EXPECT_EQ(inject(R"({"type":"key_down","key":"a"})"), "injector is not running");
  start();
  for (const char* event :
       {R"({"type":"mouse_down","button":7})", R"({"type":"mouse_up"})",
        R"({"type":"mouse_down","button":3})", R"({"type":"scroll","button":5})",
        R"({"type":"scroll","button":1})", R"({"type":"key_down","key":"Shift"})",
        R"({"type":"key_down","key":"shift"})"}) {
    EXPECT_EQ(inject(event), "");
  }
  EXPECT_EQ(inject(R"({"type":"MOUSE_DOWN"})"), "unsupported input type: MOUSE_DOWN");
  EXPECT_EQ(inject(R"({"type":"key_down","key":"a\nexec id"})"), "unsupported key name");

  injector->Close();
  injector->Close();
  EXPECT_THAT(tools.lines("input"),
              ElementsAre("mousedown 1", "mouseup 1", "mousedown 3", "click 5", "keydown shift",
                          "keydown shift", "mouseup 3", "keyup shift"));
  EXPECT_TRUE(processEnded(tools.pid("injectors")));
  EXPECT_EQ(inject(R"({"type":"key_down","key":"a"})"), "injector is not running");
}

TEST_F(Injector, OnlyTheLatestMoveIsWrittenAndAClickLandsOnIt) {
  host.timings.pointerTick = 1h;
  start();
  inject(R"({"type":"mouse_move","x":0.1,"y":0.1})");
  inject(R"({"type":"mouse_move","x":0.5,"y":0.25})");
  inject(R"({"type":"mouse_down"})");
  inject(R"({"type":"mouse_move","x":1e308,"y":-0.001})");
  inject(R"({"type":"mouse_up"})");
  EXPECT_THAT(tools.lines("input", 4),
              ElementsAre("mousemove 960 270", "mousedown 1", "mousemove 1919 0", "mouseup 1"));
}

TEST_F(Injector, ScalesToTheDefaultSizeWhenTheScreenCannotBeMeasured) {
  tools.setGeometry("false");
  start();
  inject(R"({"type":"mouse_move","x":0.5,"y":0.5})");
  EXPECT_THAT(tools.lines("input", 1), ElementsAre("mousemove 640 360"));
  EXPECT_TRUE(logs.await("display geometry: exit status 1. Using default: 1280x720"));
}

TEST_F(Injector, ReplacesADeadProcessWithoutLosingEvents) {
  start();
  killProcess(0);
  tools.setGeometry("echo 100 100");
  EXPECT_THAT(inject(R"({"type":"key_down","key":"a"})"), StartsWith("write: "));
  EXPECT_EQ(inject(R"({"type":"key_up","key":"a"})"), "");
  inject(R"({"type":"mouse_move","x":0.5,"y":0.5})");
  EXPECT_THAT(tools.lines("input", 3), ElementsAre("keydown a", "keyup a", "mousemove 50 50"));
  EXPECT_TRUE(processEnded(tools.pid("injectors")));
}

TEST_F(Injector, StaysStoppedWhenTheRestartFails) {
  start();
  killProcess(0);
  tools.remove("xdotool");
  inject(R"({"type":"mouse_down"})");
  EXPECT_TRUE(waitFor([&] { return inject(R"({"type":"scroll"})") == "injector is not running"; }));
}

TEST_F(Injector, ReleasesKeysThroughANewProcessWhenItsOwnHasDied) {
  start();
  inject(R"({"type":"key_down","key":"Alt"})");
  killProcess(1);
  injector->Close();
  EXPECT_THAT(tools.lines("input"), ElementsAre("keydown alt", "keyup alt"));
}

TEST_F(Injector, KillsAProcessThatDoesNotEnd) {
  host.timings.childExit = 20ms;
  start();
  const pid_t pid = tools.pid("injectors");
  ::kill(pid, SIGSTOP);
  injector->Close();
  EXPECT_TRUE(waitFor([&] { return processEnded(pid); }));
}

}  // namespace
}  // namespace quillmesh::test
