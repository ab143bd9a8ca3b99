#include "desktop/display.h"

#include "desktop/desktop_fixture.h"

namespace quillmesh::test {
namespace {

using namespace desktop;
using shared::Env;
using testing::ElementsAre;
using Names = std::vector<std::string>;

using Display = WithFakeTools;

awaitable<bool> verdict(bool accepted) { co_return accepted; }

TEST_F(Display, OnlyLocalNamesAreAccepted) {
  for (const char* name : {":0", ":12.3", "unix:1", "unix:1.0"}) {
    EXPECT_TRUE(isLocalDisplay(name)) << name;
  }
  for (const char* name : {"", ":", "1", "host:0", "::1", ":1.", ":1.2.3", ":-1", ":0+10,20",
                           ":1\t!\tfilesink", ":1\n"}) {
    EXPECT_FALSE(isLocalDisplay(name)) << name;
  }
}

TEST_F(Display, CandidatesAreProbedInOrderUntilOneAnswers) {
  const struct {
    std::string requested, env;
    Names sockets;
    std::string answering;
    Names probed;
    std::optional<std::string> found;
  } cases[] = {
      {" :2 ", ":1", {":5"}, ":1", {}, ":2"},
      {"", " :1 ", {":5"}, ":1", {":1"}, ":1"},
      {":0", "", {":5", ":0"}, "", {":5", ":0", ":0.0"}, std::nullopt},
      {":0.0", ":3", {":5", ":3"}, ":0", {":3", ":5", ":0.0", ":0"}, ":0"},
  };
  for (const auto& c : cases) {
    Names probed;
    const DisplayProbe probe = [&](std::string name) {
      probed.push_back(name);
      return verdict(name == c.answering);
    };
    EXPECT_EQ(
        runtime.blockOn(resolveDesktopDisplayWithProber(c.requested, c.env, c.sockets, probe)),
        c.found);
    EXPECT_EQ(probed, c.probed);
  }
}

TEST_F(Display, FallsBackWhenNoneAnswers) {
  const auto resolve = [&](std::string requested, std::string display) {
    host.env = Env({{"PATH", tools.path()}, {"DISPLAY", display}});
    return runtime.blockOn(ResolveDesktopDisplay(host, requested));
  };
  EXPECT_EQ(resolve(":0", ":7"), ":7");
  tools.setGeometry("false");
  EXPECT_EQ(resolve(":0", ":3"), ":0");
  EXPECT_EQ(resolve("", " :3 "), ":3");
  EXPECT_EQ(resolve("", ""), ":0.0");
  EXPECT_THAT(logs.matching("Resolved"),
              ElementsAre(testing::EndsWith(R"(display ":0" to active X11 display :7)")));
}

TEST_F(Display, SocketsAreListedHighestFirst) {
  const TempDir sockets;
  for (const char* name : {"X0", "X1", "X10", "X2/inside", "Xfoo", "X", "Y3"}) {
    sockets.write(name, "");
  }
  EXPECT_THAT(x11SocketDisplays(sockets.path()), ElementsAre(":10", ":1", ":0"));
  EXPECT_THAT(x11SocketDisplays(sockets.path() / "missing"), ElementsAre());
}

TEST_F(Display, GeometryIsMeasuredOrFailsClearly) {
  const auto measure = [&](std::string_view script) {
    tools.setGeometry(script);
    const auto size = runtime.blockOn(queryDisplayGeometry(host, ":7"));
    return size ? fmt::format("{}x{}", size->width, size->height) : size.error().message;
  };
  EXPECT_EQ(measure("echo ' 1920  1080 more'"), "1920x1080");
  EXPECT_EQ(measure("echo 1920x1080"), "invalid geometry output: 1920x1080");
  EXPECT_THAT(measure("echo wide 1080"), testing::StartsWith("failed to parse geometry: "));
  EXPECT_EQ(measure("echo 1 1; exit 3"), "exit status 3");
  host.timings.displayQuery = 20ms;
  EXPECT_EQ(measure("/bin/sleep 300"), shared::kDeadlineExceeded);
}

TEST_F(Display, ChildrenGetTheDisplayAndItsAuthority) {
  const TempDir home;
  const auto childEnv = [&](Env::Map env, std::string display) {
    env["HOME"] = home.path();
    env = desktopCommandEnv(Env(env), display).variables();
    env.erase("HOME");
    return env;
  };
  EXPECT_EQ(childEnv({{"DISPLAY", ":9"}}, ":1"), (Env::Map{{"DISPLAY", ":1"}}));
  const std::string authority = home.write(".Xauthority", "");
  EXPECT_EQ(childEnv({}, ":1"), (Env::Map{{"DISPLAY", ":1"}, {"XAUTHORITY", authority}}));
  EXPECT_EQ(childEnv({{"XAUTHORITY", ""}}, ":1"),
            (Env::Map{{"DISPLAY", ":1"}, {"XAUTHORITY", ""}}));
  EXPECT_EQ(childEnv({{"DISPLAY", ":9"}}, " "), (Env::Map{{"DISPLAY", ":9"}}));
}

}  // namespace
}  // namespace quillmesh::test
