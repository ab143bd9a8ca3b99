/*
 * Runs programs as child processes for the tests and follows them through their output file and
 * exit status. A BridgeProcess starts the bridge and waits for its log line naming the address,
 * from which URLs and the port are taken.
 */
#include "support/bridge_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace quillmesh::test {
namespace {

// The pointers lead into `texts`, which must outlive their use; the null pointer marks the end.
std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Port 0 lets the system pick a free port; an address given by the caller is kept.
shared::Env::Map withFreePort(shared::Env::Map env) {
  env.try_emplace("BRIDGE_LISTEN_ADDR", "127.0.0.1:0");
  return env;
}

}  // namespace

Program::Program(const std::vector<std::string>& argv, const shared::Env::Map& env) {
  std::vector<std::string> variables;
  for (const auto& [name, value] : env) variables.push_back(name + '=' + value);

  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outputFile_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  // With no group id set, the child leads a new group numbered like its pid, which the
  // destructor's kill(-pid_) relies on.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  const int error = ::posix_spawnp(&pid_, argv.at(0).c_str(), &files, &attributes,
                                   pointersTo(argv).data(), pointersTo(variables).data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&files);
  if (error != 0) throw std::system_error(error, std::generic_category(), argv[0]);
}

Program::~Program() {
  // A reaped child's pid may already belong to another process.
  if (exitCode_) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void Program::signal(int number) const { ::kill(pid_, number); }

bool Program::running() {
  int status = 0;
  // A child can be reaped only once, so its result is stored. SIGKILL, number 9, gives 137.
  if (!exitCode_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return !exitCode_;
}

int Program::wait(shared::Duration limit) {
  if (!waitFor([this] { return !running(); }, limit)) {
    throw std::runtime_error("the program did not end:\n" + output());
  }
  return *exitCode_;
}

std::string Program::awaitLine(std::string_view marker) {
  std::optional<std::string> rest;
  waitFor([&] {
    // Checked before reading the output, so that the text of an ended program is complete.
    const bool ended = !running();
    const std::string text = output();
    const std::size_t start = text.find(marker);
    // Without its newline a line may be half written, so it is not taken yet.
    if (const std::size_t end = text.find('\n', start); end != std::string::npos) {
      rest = text.substr(start + marker.size(), end - start - marker.size());
    }
    return rest || ended;
  });
  if (!rest) throw std::runtime_error(fmt::format("no {} in:\n{}", marker, output()));
  return *rest;
}

std::string bridgeExecutable() {
  return std::filesystem::read_symlink("/proc/self/exe").replace_filename("quillmesh-bridge");
}

BridgeProcess::BridgeProcess(Options options)
    : program_({bridgeExecutable()},
               bridgeEnvironment(withFreePort(std::move(options.env)), home_, options.yaml)) {
  // The logged address holds the real port, not the 0 that was asked for.
  const std::string rest = program_.awaitLine("event=listening addr=");
  address_ = rest.substr(0, rest.find(' '));
}

std::string BridgeProcess::url(std::string_view path) const {
  return fmt::format("http://{}{}", address_, path);
}

std::uint16_t BridgeProcess::port() const {
  return static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
}

}  // namespace quillmesh::test
