// Child processes. They run without a shell, in a process group of their own, with default signal
// handling, and inherit no descriptor. SIGPIPE must be ignored in this process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/async.h"
#include "shared/env.h"
#include "shared/error.h"
#include "shared/unique_fd.h"

namespace quillmesh::shared {

// What a standard stream of a child is connected to.
enum class Stdio {
  Null,
  Pipe,
  Log,  // this process's standard error
};

struct Command {
  std::string program;  // as findExecutable takes it
  std::vector<std::string> args;
  Env env;  // the child's whole environment
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
};

// The executable file that `name` stands for: itself when it holds a '/', else the first hit in the
// absolute directories of the PATH of `env`. Blocking.
std::optional<std::string> findExecutable(std::string_view name, const Env& env);

// A running child. Destroying it kills its group, unless wait() has seen it end, and has it reaped
// without blocking; that works on any thread, also after the runtime has stopped.
//
// Every operation is thread-safe, but only one coroutine at a time may be in each waiting one, and
// the object must outlive it.
class Process {
 public:
  // Blocks until the program has been loaded, so on an I/O thread go through Runtime::blocking.
  static Result<std::unique_ptr<Process>> start(const Command& command);
  ~Process();

  pid_t pid() const { return pid_; }

  // Writes a short message (up to PIPE_BUF, 4 KiB) to the standard input, whole or not at all.
  // Never blocks: it fails when the child has gone or has left a pipe's worth (64 KiB) unread.
  Result<> write(std::string_view message);

  // Writes input of any length, as far as the child takes it, and then ends the standard input.
  awaitable<void> writeAndClose(std::string_view input);
  void closeStdin();

  // The next bytes of a piped stream; empty at its end.
  awaitable<Result<std::string>> readStdout() { return readSome(stdout_); }
  awaitable<Result<std::string>> readStderr() { return readSome(stderr_); }

  // Waits for the child's end and reaps it. Fails with "exit status N" or "signal: killed" and the
  // like unless it exited with 0. Later calls give the same outcome.
  awaitable<Result<>> wait();

  // Whether the child has ended, or does before `limit` has passed; it is then reaped. Blocking.
  bool endsWithin(Duration limit);

  // Whether the child has ended, reaping it if need be, and then how, as wait() gives it.
  struct Status {
    bool ended = false;
    Result<> exit;  // meaningful once it has ended
  };
  Status tryReap();

  // Sends SIGKILL to the child's group. Does nothing once the child has been reaped.
  void kill();

 private:
  Process() = default;

  static awaitable<Result<std::string>> readSome(const UniqueFd& pipe);
  UniqueFd takeStdin();

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;

  std::mutex mu_;
  UniqueFd stdin_;  // guarded by mu_
  // Ended once the child is reaped, from when on its id may be another's. Guarded by mu_.
  Status status_;
};

}  // namespace quillmesh::shared
