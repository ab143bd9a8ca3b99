#pragma once

#include <string>

#include "shared/process.h"
#include "shared/runtime.h"

namespace quillmesh::shared {

struct RunLimits {
  Duration time;
  std::size_t outputBytes;
};

// Runs a command to its end and gives its standard output, which is read while `input` is written
// to its standard input; `command.in` and `command.out` are not looked at. Fails when the command
// does not start, does not exit with 0 or goes beyond a limit (kDeadlineExceeded for the time).
// Going beyond a limit, like cancellation, kills the command's group.
awaitable<Result<std::string>> runCommand(Runtime& runtime, Command command, std::string input,
                                          RunLimits limits);

}  // namespace quillmesh::shared
