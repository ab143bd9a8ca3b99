#pragma once

#include "support/bridge_process.h"

namespace quillmesh::test {

// An X server with a screen of 1280x720. Use it inside enterPrivateNetwork(): it listens only on
// that network's abstract socket, so its number cannot collide with another's.
class VirtualDisplay {
 public:
  static constexpr char kName[] = ":99";

  VirtualDisplay()
      : server_({"Xvfb", kName, "-displayfd", "1", "-nolisten", "unix", "-nolisten", "tcp",
                 "-noreset", "-screen", "0", "1280x720x24"}) {
    server_.awaitLine(kName + 1);
  }

  // What an X client prints.
  std::string run(const std::vector<std::string>& argv) const {
    Program client(argv, {{"DISPLAY", kName}});
    client.wait();
    return client.output();
  }

 private:
  Program server_;
};

}  // namespace quillmesh::test
