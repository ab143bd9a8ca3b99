/*
 * Runs real programs such as sh, cat and sleep to check executable lookup, process start, and how
 * a command ends. The fixture folds a command's output or its error message into one string, so a
 * single comparison covers both outcomes. For group kills, a shell records its own pid and that of
 * a background sleep in a file, and the tests then wait for each recorded process to end.
 */
#include <fcntl.h>
#include <gmock/gmock.h>

#include <csignal>

#include "shared/run_command.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

using namespace shared;
using testing::HasSubstr;

class ChildProcess : public testing::Test {
 protected:
  static Command command(std::string program, std::vector<std::string> args = {}) {
    return {std::move(program), std::move(args), Env(Env::Map{{"PATH", "/usr/bin:/bin"}})};
  }
  static Command shell(std::string script) { return command("sh", {"-c", std::move(script)}); }

  // The output, or the error's message.
  std::string run(Command what, std::string input = "", RunLimits limits = {kPatience, 8 << 20}) {
    const auto output = runtime.blockOn(runCommand(runtime, what, input, limits));
    return output ? *output : output.error().message;
  }

  // A command that leaves a process behind, which holds its output open, and then runs `rest`.
  Command family(std::string_view rest) {
    // `$$` is the shell and `$!` the sleep. The sleep inherits the shell's stdout, so the output
    // stays open even after the shell has exited.
    return shell(fmt::format("sleep 600 & echo $$ $! > {}; {}", pidFile.native(), rest));
  }
  // The newline is the last thing echo writes, so seeing it means both pids are there.
  bool familyStarted() { return readFile(pidFile).ends_with('\n'); }
  void expectFamilyEnds() {
    std::istringstream pids(readFile(pidFile));
    for (pid_t pid = 0; pids >> pid;) EXPECT_TRUE(waitFor([&] { return processEnded(pid); }));
    std::filesystem::remove(pidFile);
  }

  TempDir dir;
  const std::filesystem::path pidFile = dir.path() / "pids";
  Runtime runtime{2};
};

TEST_F(ChildProcess, LooksProgramsUpOnTheGivenPath) {
  // The search has to pass a file without execute permission, a directory and an empty PATH entry
  // before it reaches third/tool.
  dir.write("first/tool", "not executable");
  dir.write("second/tool/file", "a directory of that name");
  const std::string tool = dir.script("third/tool", "#!/bin/sh\n");
  const Env env(
      Env::Map{{"PATH", fmt::format("{0}/first:{0}/second::{0}/third", dir.path().c_str())}});
  EXPECT_EQ(findExecutable("tool", env), tool);
  EXPECT_EQ(findExecutable(tool, Env()), tool);
  EXPECT_EQ(findExecutable("sh", env), std::nullopt);
  EXPECT_EQ(findExecutable("", env), std::nullopt);

  // The relative entry does lead to the tool, yet must not match.
  const Env relative(Env::Map{{"PATH", std::filesystem::relative(dir.path() / "third")}});
  EXPECT_EQ(findExecutable("tool", relative), std::nullopt);
}

TEST_F(ChildProcess, InheritsNothingButItsEnvironment) {
  Command printEnv = command("/usr/bin/env");
  printEnv.env = Env({{"KEPT", "a b"}, {"BRIDGE_AUTH_TOKEN", "x"}}).withoutSecrets();
  EXPECT_EQ(run(printEnv), "KEPT=a b\n");

  // Opened without O_CLOEXEC, so a plain fork and exec would pass it on and the listing would show
  // one more number.
  const UniqueFd leaky(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(run(command("ls", {"/proc/self/fd"})), "0\n1\n2\n3\n");  // 3 is the listing's own

  // A signal mask survives fork and exec. If the child kept this one, the SIGTERM below would stay
  // pending and the wait would last until sleep ends.
  sigset_t blocked, before;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
  const auto sleeper = must(Process::start(command("sleep", {"600"})));
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(::getpgid(sleeper->pid()), sleeper->pid());
  ::kill(sleeper->pid(), SIGTERM);
  EXPECT_EQ(runtime.blockOn(sleeper->wait()).error().message, "signal: terminated");
  EXPECT_EQ(run(shell("kill -PIPE $$")), "signal: broken pipe");
}

TEST_F(ChildProcess, RunsToCompletion) {
  const std::string large(4 << 20, 'x');
  // 4 MiB is more than a pipe holds by default, so input and output must be moved together: cat
  // stops reading once its own output is full.
  EXPECT_TRUE(run(command("cat"), large) == large);
  EXPECT_EQ(run(shell("echo ignoring the input"), large), "ignoring the input\n");
  EXPECT_EQ(run(shell("echo partial; exit 3")), "exit status 3");
  EXPECT_EQ(run(command("yes"), "", {kPatience, 1000}), "output exceeds 1000 bytes");
  EXPECT_THAT(run(command("no-such-program")), HasSubstr("executable file not found"));
  EXPECT_THAT(run(command(dir.script("text", "no program"))), HasSubstr("Exec format error"));
}

TEST_F(ChildProcess, TheTimeLimitKillsTheGroup) {
  // With "wait" the shell is still alive at the limit. With "exit 0" it is gone, and only the
  // sleep holds the output open.
  for (const char* rest : {"wait", "exit 0"}) {
    EXPECT_EQ(run(family(rest), "", {200ms, 1000}), kDeadlineExceeded);
    expectFamilyEnds();
  }
}

TEST_F(ChildProcess, ShutdownKillsTheGroup) {
  const auto work = [](Runtime& on, Command what) -> awaitable<void> {
    // g++ 12: named, not a temporary in the co_await (shared/async.h).
    const RunLimits limits{1h, 1000};
    co_await runCommand(on, what, "", limits);
  };
  runtime.spawn("command", work(runtime, family("wait")));
  // Stopping earlier could leave no recorded pids to check.
  ASSERT_TRUE(waitFor([&] { return familyStarted(); }));
  runtime.stop();
  expectFamilyEnds();
}

TEST_F(ChildProcess, TakesMessagesWithoutEverBlocking) {
  Command echo = shell("cat >&2");
  echo.in = echo.err = Stdio::Pipe;
  const auto reader = must(Process::start(echo));
  must(reader->write("hello\n"));
  EXPECT_EQ(must(runtime.blockOn(reader->readStderr())), "hello\n");
  // End of input is what makes cat exit, so the wait below depends on it.
  reader->closeStdin();
  EXPECT_TRUE(runtime.blockOn(reader->wait()));
  EXPECT_FALSE(reader->write("late\n"));

  Command deaf = command("sleep", {"600"});
  deaf.in = Stdio::Pipe;
  const auto sleeper = must(Process::start(deaf));
  // sleep never reads its input, so writes must start to fail, not block, before 10,000 of them
  // (10 MB) are taken.
  int taken = 0;
  while (taken < 10'000 && sleeper->write(std::string(1000, 'x'))) ++taken;
  EXPECT_LT(taken, 10'000);
  sleeper->kill();
  EXPECT_EQ(runtime.blockOn(sleeper->wait()).error().message, "signal: killed");
  EXPECT_TRUE(processEnded(sleeper->pid()));
  EXPECT_FALSE(sleeper->write("late\n"));
}

}  // namespace
}  // namespace quillmesh::test
