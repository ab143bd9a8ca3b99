// `health` over keep-alive connections, beside nginx serving the same bytes from a file.
#include "support/bridge_process.h"
#include "support/client.h"
#include "support/load.h"
#include "support/test_server.h"

namespace quillmesh::bench {
namespace {

constexpr int kRounds = 3;
constexpr char kRequest[] = R"({"jsonrpc":"2.0","id":1,"method":"health"})";

double wrk(const std::string& url, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"wrk", "-t4", "-c128", "-d4s"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  test::Program program(argv);
  program.wait();
  if (program.output().contains("Non-2xx")) throw std::runtime_error(program.output());
  return std::stod(program.awaitLine("Requests/sec:"));
}

std::uint16_t freePort() { return test::TestServer(nullptr).port(); }

void compare(int workers) {
  test::BridgeProcess bridge({.env = {{"BRIDGE_IO_THREADS", std::to_string(workers)}}});
  const test::TempDir site;
  std::filesystem::permissions(site.path(), std::filesystem::perms(0755));
  site.write("health.json", test::Client(bridge.url()).request("POST", "/acp/rpc", kRequest).body);
  const std::string script =
      site.write("post.lua", fmt::format("wrk.method = 'POST'\nwrk.body = '{}'\n"
                                         "wrk.headers['Content-Type'] = 'application/json'\n",
                                         kRequest));

  const std::uint16_t port = freePort();
  const std::string config =
      site.write("nginx.conf", fmt::format(R"(
      daemon off; worker_processes {0}; pid {1}/nginx.pid; error_log stderr notice;
      events {{ worker_connections 4096; }}
      http {{
        access_log off; keepalive_requests 100000000; default_type application/json;
        server {{ listen 127.0.0.1:{2} reuseport; root {1}; }}
      }})",
                                           workers, site.path().string(), port));
  test::Program nginx({"/usr/sbin/nginx", "-e", "stderr", "-c", config});
  nginx.awaitLine("start worker process");

  double nginxRate = 0;
  double bridgeRate = 0;
  std::vector<double> residentMiB;
  for (int round = 0; round < kRounds; ++round) {
    nginxRate += wrk(fmt::format("http://127.0.0.1:{}/health.json", port)) / kRounds;
    bridgeRate += wrk(bridge.url("/acp/rpc"), {"-s", script}) / kRounds;
    residentMiB.push_back(residentBytes(bridge.program().pid()) / 1048576.0);
  }
  fmt::print("{:>7} {:>10.0f} {:>10.0f} {:>6.2f}   {:.1f}\n", workers, nginxRate, bridgeRate,
             bridgeRate / nginxRate, fmt::join(residentMiB, " "));
}

}  // namespace
}  // namespace quillmesh::bench

int main() {
  return quillmesh::bench::run([] {
    fmt::print("workers    nginx/s   bridge/s  ratio   bridge MiB after each round\n");
    for (const int workers : {1, 2, 4}) quillmesh::bench::compare(workers);
  });
}
