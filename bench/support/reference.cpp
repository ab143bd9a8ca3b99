/*
 * Starts the reference programs as child processes and learns their ports from their output. The
 * two derived classes only choose a role, a program name and a command line; the base class
 * launches the program pinned and reads its port. The relay takes the bridge's cores, so the two
 * are to be measured in turn, not at once.
 */
#include "support/reference.h"

namespace quillmesh::bench {
namespace {

std::vector<std::string> serverArguments(const ReferenceServer::Options& options) {
  std::vector<std::string> arguments = {"--threads", std::to_string(options.threads), "--result",
                                        options.result};
  if (options.shared) arguments.emplace_back("--shared");
  return arguments;
}

std::vector<std::string> relayArguments(std::uint16_t agentPort, ReferenceRelay::Mode mode,
                                        bool webSocket) {
  // As many threads as the role has cores, so that a relay and the bridge compare on equal terms.
  std::vector<std::string> arguments = {
      "--threads", std::to_string(coresEach()), "--upstream",
      fmt::format("127.0.0.1:{}", agentPort),
      mode == ReferenceRelay::Mode::Opaque ? "--opaque" : "--json"};
  if (webSocket) arguments.emplace_back("--websocket");
  return arguments;
}

}  // namespace

ReferenceProgram::ReferenceProgram(Role role, const std::string& name,
                                   std::vector<std::string> arguments)
    : program_(
          startOn(role,
                  [&] {
                    // The program is looked for beside the running executable: from /out/turns,
                    // the name bench_reference_server gives /out/bench_reference_server.
                    arguments.insert(
                        arguments.begin(),
                        std::filesystem::read_symlink("/proc/self/exe").replace_filename(name));
                    return test::Program(arguments);
                  })),
      port_(static_cast<std::uint16_t>(std::stoi(program_.awaitLine("listening port=")))) {}

ReferenceServer::ReferenceServer(const Options& options)
    : ReferenceProgram(Role::Reference, "bench_reference_server", serverArguments(options)) {}

std::string ReferenceServer::url(bool webSocket) const {
  return fmt::format("{}://127.0.0.1:{}", webSocket ? "ws" : "http", port());
}

ReferenceRelay::ReferenceRelay(std::uint16_t agentPort, Mode mode, bool webSocket)
    : ReferenceProgram(Role::Bridge, "bench_reference_relay",
                       relayArguments(agentPort, mode, webSocket)) {}

}  // namespace quillmesh::bench
