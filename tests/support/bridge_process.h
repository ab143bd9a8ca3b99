#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/env.h"
#include "support/support.h"

namespace quillmesh::test {

// A program running in a process group of its own, with its output in a file. The group is killed
// at the end. Not thread-safe.
class Program {
 public:
  // argv[0] is looked up on this process's PATH.
  explicit Program(const std::vector<std::string>& argv,
                   const shared::Env::Map& env = shared::Env::fromProcess().variables());
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  bool running();

  // The exit code, or 128 plus the signal; throws when the program outlasts `limit`.
  int wait(shared::Duration limit = kPatience);

  // Standard output and error so far.
  std::string output() const { return readFile(outputFile_); }
  // The rest of the first line that holds `marker`; throws when none comes.
  std::string awaitLine(std::string_view marker);

 private:
  TempDir directory_;
  std::filesystem::path outputFile_ = directory_.path() / "output";
  pid_t pid_ = 0;
  std::optional<int> exitCode_;
};

// The path of the bridge's executable, which is built beside the tests.
std::string bridgeExecutable();

// The real bridge as a child process, listening by the time it is constructed. It sees only the
// variables given, plus a temporary HOME, PATH, its YAML file and a free loopback port.
class BridgeProcess {
 public:
  struct Options {
    shared::Env::Map env;
    std::string yaml;
  };

  explicit BridgeProcess(Options options = {});

  Program& program() { return program_; }
  std::string url(std::string_view path = "") const;
  std::uint16_t port() const;

 private:
  TempDir home_;
  Program program_;
  std::string address_;
};

}  // namespace quillmesh::test
