#include "shared/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "shared/text.h"

namespace quillmesh::shared {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kReadBytes = 64 << 10;

auto systemFailure(std::string_view action, int code = errno) {
  return fail("{}: {}", action, std::system_category().message(code));
}

bool isExecutableFile(const std::string& path) {
  std::error_code ignored;
  return !path.contains('\0') && std::filesystem::is_regular_file(path, ignored) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The null-terminated array that exec takes; it points into `texts`.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Prepares and makes one call of posix_spawn.
class Launch {
 public:
  Launch() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    // Blocked and ignored signals would otherwise stay so in the child.
    sigset_t signals;
    ::sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&attributes_, &signals);
    ::sigfillset(&signals);
    ::posix_spawnattr_setsigdefault(&attributes_, &signals);
    ::posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Launch() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }

  // Connects the child's descriptor `target`. Gives this side's end of a pipe, non-blocking.
  UniqueFd connect(int target, Stdio stream) {
    if (stream == Stdio::Pipe) return connectPipe(target);
    note(stream == Stdio::Log
             ? ::posix_spawn_file_actions_adddup2(&actions_, STDERR_FILENO, target)
             : ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0));
    return {};
  }

  Result<pid_t> run(const std::string& path, const Command& command) {
    std::vector<std::string> arguments = command.args;
    arguments.insert(arguments.begin(), command.program);
    std::vector<std::string> environment;
    for (const auto& [key, value] : command.env.variables()) {
      environment.push_back(key + '=' + value);
    }
    note(::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
    pid_t pid = 0;
    if (error_ == 0) {
      note(::posix_spawn(&pid, path.c_str(), &actions_, &attributes_, pointersTo(arguments).data(),
                         pointersTo(environment).data()));
    }
    if (error_ != 0) return systemFailure("fork/exec " + path, error_);
    return pid;
  }

 private:
  UniqueFd connectPipe(int target) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      note(errno);
      return {};
    }
    const bool childReads = target == STDIN_FILENO;
    UniqueFd ours(ends[childReads ? 1 : 0]);
    const UniqueFd& theirs = childEnds_.emplace_back(ends[childReads ? 0 : 1]);
    ::fcntl(ours.get(), F_SETFL, O_NONBLOCK);
    note(::posix_spawn_file_actions_adddup2(&actions_, theirs.get(), target));
    return ours;
  }

  void note(int error) {
    if (error_ == 0) error_ = error;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  std::vector<UniqueFd> childEnds_;
  int error_ = 0;  // the first one
};

// The descriptor is lent to Asio only for the wait, so that a Process is tied to no runtime.
awaitable<void> ready(const UniqueFd& fd, Descriptor::wait_type event) {
  Descriptor descriptor(co_await asio::this_coro::executor, fd.get());
  const Defer giveBack([&] { descriptor.release(); });
  co_await descriptor.async_wait(event, asio::use_awaitable);
}

Result<> outcomeOf(int status) {
  if (WIFSIGNALED(status)) return fail("signal: {}", toLower(::strsignal(WTERMSIG(status))));
  if (WEXITSTATUS(status) != 0) return fail("exit status {}", WEXITSTATUS(status));
  return {};
}

// Even a killed process may take long to end, inside a call to a disk or a graphics driver.
void reapInBackground(pid_t pid) {
  const auto reap = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    reap();
  }
}

}  // namespace

std::optional<std::string> findExecutable(std::string_view name, const Env& env) {
  if (name.contains('/')) {
    std::string path(name);
    return isExecutableFile(path) ? std::optional(std::move(path)) : std::nullopt;
  }
  const std::string searchPath = env.EnvOrDefault("PATH");
  for (const std::string_view directory : split(searchPath, ':')) {
    std::string path = fmt::format("{}/{}", directory, name);
    if (directory.starts_with('/') && isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Process>> Process::start(const Command& command) {
  const auto path = findExecutable(command.program, command.env);
  if (!path) return fail("exec: {}: executable file not found in $PATH", quote(command.program));

  std::unique_ptr<Process> process(new Process);
  Launch launch;
  process->stdin_ = launch.connect(STDIN_FILENO, command.in);
  process->stdout_ = launch.connect(STDOUT_FILENO, command.out);
  process->stderr_ = launch.connect(STDERR_FILENO, command.err);
  const Result<pid_t> pid = launch.run(*path, command);
  if (!pid) return errorOf(pid);
  process->pid_ = *pid;
  process->pidfd_ = UniqueFd(::syscall(SYS_pidfd_open, *pid, 0));
  if (!process->pidfd_) return systemFailure("pidfd_open");
  return process;
}

Process::~Process() {
  if (pid_ == 0) return;
  kill();
  if (!tryReap().ended) reapInBackground(pid_);
}

Result<> Process::write(std::string_view message) {
  if (message.size() > PIPE_BUF) return systemFailure("write", EMSGSIZE);
  const std::lock_guard lock(mu_);
  if (!stdin_) return systemFailure("write", EPIPE);
  if (::write(stdin_.get(), message.data(), message.size()) < 0) return systemFailure("write");
  return {};
}

awaitable<void> Process::writeAndClose(std::string_view input) {
  const UniqueFd pipe = takeStdin();
  while (!input.empty()) {
    const ssize_t count = ::write(pipe.get(), input.data(), input.size());
    if (count >= 0) {
      input.remove_prefix(count);
    } else if (errno == EAGAIN) {
      co_await ready(pipe, Descriptor::wait_write);
    } else {
      break;
    }
  }
}

void Process::closeStdin() { takeStdin(); }

UniqueFd Process::takeStdin() {
  const std::lock_guard lock(mu_);
  return std::move(stdin_);
}

awaitable<Result<std::string>> Process::readSome(const UniqueFd& pipe) {
  if (!pipe) co_return systemFailure("read", EBADF);
  for (;;) {
    // Waiting first lets a deadline through even when the child never pauses.
    co_await ready(pipe, Descriptor::wait_read);
    std::string bytes(kReadBytes, '\0');
    const ssize_t count = ::read(pipe.get(), bytes.data(), bytes.size());
    if (count >= 0) co_return bytes.substr(0, count);
    if (errno != EAGAIN) co_return systemFailure("read");
  }
}

awaitable<Result<>> Process::wait() {
  for (;;) {
    if (Status status = tryReap(); status.ended) co_return std::move(status.exit);
    co_await ready(pidfd_, Descriptor::wait_read);
  }
}

bool Process::endsWithin(Duration limit) {
  const SteadyTime deadline = deadlineAfter(limit);
  while (!tryReap().ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyNow()).count();
    if (left <= 0) return false;
    pollfd ended{.fd = pidfd_.get(), .events = POLLIN};
    ::poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
  }
  return true;
}

Process::Status Process::tryReap() {
  const std::lock_guard lock(mu_);
  if (status_.ended) return status_;
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped > 0) status_ = {true, outcomeOf(status)};
  if (reaped < 0) status_ = {true, systemFailure("wait")};
  return status_;
}

void Process::kill() {
  const std::lock_guard lock(mu_);
  if (status_.ended) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // it may have left its group
}

}  // namespace quillmesh::shared
