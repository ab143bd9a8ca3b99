#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "build_stamp.h"
#include "front/server.h"
#include "front/version.h"
#include "shared/crypto.h"
#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh {
namespace {

constexpr std::string_view kDefaultListenAddress = "127.0.0.1:8787";
constexpr std::size_t kMaxIoThreads = 256;
// How long the last log lines may take to reach stderr at exit.
constexpr auto kLogFlushLimit = std::chrono::seconds(2);

// Sent by the process to itself once the requests in flight have finished.
constexpr int kDrainedSignal = SIGTERM;

// Every stream holds up to two descriptors, and the usual soft limit is 1024.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Called before any thread exists, so that only waitForSignal() ever takes these signals.
sigset_t blockStopSignals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void waitForSignal(const sigset_t& signals) {
  int received = 0;
  ::sigwait(&signals, &received);
}

shared::awaitable<void> drain(shared::net::HttpServer& http) {
  co_await http.shutdown();
  ::kill(::getpid(), kDrainedSignal);
}

int run() {
  shared::initializeCrypto();
  const shared::Defer flush([] { shared::flushLog(kLogFlushLimit); });
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t stopSignals = blockStopSignals();
  raiseDescriptorLimit();

  shared::LogRingBuffer& ring = shared::GlobalLogBuffer();
  const shared::LogListener feedRing([&](std::string_view line) { ring.append(line); });
  front::SetRuntimeVersionInfo({kBuildCommit, QUILLMESH_VERSION, kBuildDate});

  const shared::Env env = shared::Env::fromProcess();
  shared::Runtime runtime(
      std::min(front::positiveSetting(env, "BRIDGE_IO_THREADS", 0), kMaxIoThreads));
  const auto server = front::Server::NewServer(runtime, env);
  const auto http =
      server->newHTTPServer(env.EnvOrDefault("BRIDGE_LISTEN_ADDR", kDefaultListenAddress));
  const shared::Defer stop([&] { runtime.stop(); });
  if (!http) {
    shared::logf("level=error component=bridge event=listen_failed error={}",
                 shared::quote(http.error().message));
    return 1;
  }
  if (!server->requiresToken()) {
    shared::logLine(
        "level=warn component=bridge event=auth_disabled message=\"no bearer token is configured: "
        "every request is authorised; set BRIDGE_AUTH_TOKEN\"");
  }
  shared::logf("level=info component=bridge event=listening addr={} version={} commit={}",
               (*http)->address(), QUILLMESH_VERSION, shared::quote(kBuildCommit));

  waitForSignal(stopSignals);
  shared::logLine(
      "level=info component=bridge event=stopping message=\"finishing the requests in flight; "
      "signal again to stop at once\"");
  runtime.spawn("drain", drain(**http));
  waitForSignal(stopSignals);
  return 0;
}

}  // namespace
}  // namespace quillmesh

int main() { return quillmesh::run(); }
