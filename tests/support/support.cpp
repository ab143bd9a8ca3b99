/*
 * Gives tests polling, scratch files, process checks and log inspection. LogCapture waits through
 * waitFor, which polls on the caller's thread, and bridgeEnvironment puts the configuration into
 * the given TempDir, so that directory must outlive the bridge that reads it.
 */
#include "support/support.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_server.h"

namespace quillmesh::test {

namespace fs = std::filesystem;

bool waitFor(const std::function<bool()>& condition, shared::Duration limit) {
  const shared::SteadyTime deadline = shared::deadlineAfter(limit);
  // The condition is tried before the clock, so a limit of zero still tests it once.
  while (!condition()) {
    if (shared::steadyNow() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TempDir::TempDir() {
  std::string name = fs::temp_directory_path() / "quillmesh-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make " + name);
  path_ = name;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const fs::path& name, std::string_view content) const {
  const fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

fs::path TempDir::script(const fs::path& name, std::string_view content) const {
  const fs::path file = write(name, content);
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

std::string readFile(const fs::path& path) {
  std::ostringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

bool processEnded(pid_t pid) {
  const std::string status = readFile(fmt::format("/proc/{}/status", pid));
  // The newline after the number stops process 12 from matching a parent numbered 123.
  const bool ours = status.contains(fmt::format("PPid:\t{}\n", ::getpid()));
  // A status that cannot be read means that the process is gone.
  return status.empty() || (status.contains("State:\tZ") && !ours);
}

shared::Env::Map bridgeEnvironment(shared::Env::Map env, const TempDir& home,
                                   std::string_view yaml) {
  // try_emplace keeps what the caller has set, yet its arguments are evaluated first: config.yaml
  // is written even when BRIDGE_CONFIG_PATH is given.
  env.try_emplace("HOME", home.path());
  env.try_emplace("PATH", shared::Env::fromProcess().EnvOrDefault("PATH"));
  env.try_emplace("BRIDGE_CONFIG_PATH", home.write("config.yaml", yaml));
  env.try_emplace("GATEWAY_RPC_URL", fmt::format("ws://127.0.0.1:{}", refusedPort()));
  env.try_emplace("LLM_BASE_URL", fmt::format("http://127.0.0.1:{}", refusedPort()));
  return env;
}

std::vector<std::string> LogCapture::matching(std::string_view part) const {
  std::vector<std::string> lines = lines_.all();
  std::erase_if(lines, [&](const std::string& line) { return !line.contains(part); });
  return lines;
}

bool LogCapture::await(std::string_view part) const {
  return waitFor([&] { return !matching(part).empty(); });
}

}  // namespace quillmesh::test
