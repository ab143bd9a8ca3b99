#include "support/private_network.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>

#include "support/bridge_process.h"

namespace quillmesh::test {
namespace {

// Anyone may own a network inside a user namespace in which they are root.
bool unshareAsUser() {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << fmt::format("0 {} 1", user);
  std::ofstream("/proc/self/gid_map") << fmt::format("0 {} 1", group);
  return true;
}

}  // namespace

void enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0 && !unshareAsUser()) {
    throw std::system_error(errno, std::generic_category(), "no network namespace");
  }
  // ICE skips interfaces named veth*, and Chromium those without a default route.
  const TempDir directory;
  const std::string commands = directory.write("commands", fmt::format(R"(
      link set lo up
      link add near type veth peer name far
      link set near addrgenmode none
      link set far addrgenmode none
      address add {}/24 dev near
      link set near up
      link set far up
      route add default dev near
      )",
                                                                       kPrivateAddress));
  Program ip({"/bin/ip", "-batch", commands});
  if (ip.wait() != 0) throw std::runtime_error("no private network: " + ip.output());
}

}  // namespace quillmesh::test
