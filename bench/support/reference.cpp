#include "support/reference.h"

#include "support/cores.h"

namespace quillmesh::bench {
namespace {

std::vector<std::string> commandFor(const ReferenceServer::Options& options) {
  std::vector<std::string> argv = {
      std::filesystem::read_symlink("/proc/self/exe").replace_filename("bench_reference_server"),
      "--threads", std::to_string(options.threads), "--result", options.result};
  if (options.shared) argv.emplace_back("--shared");
  return argv;
}

}  // namespace

ReferenceServer::ReferenceServer(const Options& options)
    : program_(startOn(Role::Reference, [&] { return test::Program(commandFor(options)); })),
      port_(static_cast<std::uint16_t>(std::stoi(program_.awaitLine("listening port=")))) {}

std::string ReferenceServer::url(bool webSocket) const {
  return fmt::format("{}://127.0.0.1:{}", webSocket ? "ws" : "http", port_);
}

}  // namespace quillmesh::bench
