// `health` over keep-alive connections, beside nginx serving the same bytes from a file as it is
// tuned in production, and beside the plain Beast server with one io_context for each thread and
// with one shared io_context and a strand for each connection. Every server has as many threads
// (or workers) as the bridge, on cores of its own; wrk runs on the load's cores.
#include <regex>

#include "support/client.h"
#include "support/cores.h"
#include "support/load.h"
#include "support/reference.h"
#include "support/test_server.h"

namespace quillmesh::bench {
namespace {

constexpr int kRounds = 3;
constexpr int kConnections = 128;
constexpr char kRoundTime[] = "3s";
// Pasted between single quotes into the Lua script of compare(), so it must contain no single
// quote and no backslash.
constexpr char kRequest[] = R"({"jsonrpc":"2.0","id":1,"method":"health"})";

struct Figures {
  double perSecond = 0;
  double p99Ms = 0;
  double cpuMicros = 0;  // of the server, for one request
};

// A number of wrk's output with its unit, in `unit`s.
double wrkDuration(const std::string& text, double unit) {
  // std::stod stops at the unit, which the suffix tests then read; text with neither suffix counts
  // as seconds. With `unit` = 1e-3, "850.00us" gives 0.85 and "1.20s" gives 1200.
  const double value = std::stod(text);
  if (text.ends_with("us")) return value * 1e-6 / unit;
  if (text.ends_with("ms")) return value * 1e-3 / unit;
  return value / unit;
}

// `pattern` needs a capture group, whose text is returned. Without a match the whole output
// becomes the error, which shows what wrk printed instead.
std::string wrkFigure(const std::string& output, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex(pattern))) throw std::runtime_error(output);
  return match[1];
}

// What measure() needs to treat every server alike. `cpuTime` is a function because nginx spreads
// its work over several processes, while the others are read by a single pid.
struct Server {
  std::string name;
  std::string url;
  std::vector<std::string> wrkOptions;
  std::function<shared::Duration()> cpuTime;
};

Figures measure(const Server& server) {
  std::vector<std::string> argv = {"wrk",
                                   fmt::format("-t{}", coresOf(Role::Load)),
                                   fmt::format("-c{}", kConnections),
                                   fmt::format("-d{}", kRoundTime),
                                   "--latency"};
  argv.insert(argv.end(), server.wrkOptions.begin(), server.wrkOptions.end());
  argv.push_back(server.url);
  // Read before wrk starts and again after it has ended, so the difference covers the whole run,
  // including the opening of the connections.
  const shared::Duration cpuBefore = server.cpuTime();
  test::Program wrk(argv);
  wrk.wait();
  const shared::Duration used = server.cpuTime() - cpuBefore;
  const std::string output = wrk.output();
  // wrk reports failed requests but still prints a rate, so such a run is rejected here rather
  // than counted.
  if (output.contains("Non-2xx") || output.contains("Socket errors")) {
    throw std::runtime_error(server.name + ": " + output);
  }
  // The total count, not the rate, divides the CPU time: 1.5 s used for 300,000 requests is 5 us
  // each.
  const double requests = std::stod(wrkFigure(output, R"((\d+) requests in)"));
  return {std::stod(wrkFigure(output, R"(Requests/sec:\s*([\d.]+))")),
          wrkDuration(wrkFigure(output, R"(99%\s+([\d.]+\w+))"), 1e-3),
          microsEach(used, requests)};
}

// Doubled braces come out as single ones. `daemon off` keeps the started process as the master, so
// its pid stays valid for the CPU reading, and the `notice` level lets through the line that
// compare() waits for.
std::string nginxConfig(int workers, const test::TempDir& site, std::uint16_t port) {
  return fmt::format(R"(
    daemon off; worker_processes {0}; pid {1}/nginx.pid; error_log stderr notice;
    events {{ worker_connections 4096; }}
    http {{
      access_log off; sendfile on; tcp_nopush on; tcp_nodelay on;
      open_file_cache max=1000 inactive=60s; open_file_cache_valid 60s; open_file_cache_errors on;
      keepalive_requests 100000000; keepalive_timeout 65s; default_type application/json;
      server {{ listen 127.0.0.1:{2} reuseport backlog=4096; root {1}; }}
    }})",
                     workers, site.path().string(), port);
}

// The text of the result member of a reply.
std::string resultOf(const std::string& reply) {
  return shared::writeJson(test::json(reply)["result"]);
}

void compare(int threads) {
  test::BridgeProcess bridge = startOn(Role::Bridge, [&] {
    return test::BridgeProcess({.env = {{"BRIDGE_IO_THREADS", std::to_string(threads)}}});
  });
  // Fetched once from the live bridge: nginx serves this whole reply from a file, and the two
  // Beast servers are given its result member.
  const std::string reply = test::Client(bridge.url()).request("POST", "/acp/rpc", kRequest).body;
  const ReferenceServer perThread({.threads = threads, .result = resultOf(reply)});
  const ReferenceServer strands({.threads = threads, .shared = true, .result = resultOf(reply)});

  const test::TempDir site;
  // When started by root, nginx runs its workers as an unprivileged user, who must be able to
  // enter the directory to read the file.
  std::filesystem::permissions(site.path(), std::filesystem::perms(0755));
  site.write("health.json", reply);
  const std::string script =
      site.write("post.lua", fmt::format("wrk.method = 'POST'\nwrk.body = '{}'\n"
                                         "wrk.headers['Content-Type'] = 'application/json'\n",
                                         kRequest));
  const std::uint16_t port = test::TestServer(nullptr).port();
  const std::string config = site.write("nginx.conf", nginxConfig(threads, site, port));
  test::Program nginx = startOn(Role::Reference, [&] {
    return test::Program({"/usr/sbin/nginx", "-e", "stderr", "-c", config});
  });
  // Keeps the first round from reaching nginx before its workers are being started.
  nginx.awaitLine("start worker process");

  // The inner lambda copies the pid, since it is called long after this parameter is gone.
  const auto cpuOf = [](pid_t pid) { return [pid] { return cpuTime(pid); }; };
  // The bridge must stay last, as its rate is looked up below at servers.size() - 1. nginx gets no
  // script, so wrk sends it plain GET requests for the file.
  const std::vector<Server> servers = {
      {"nginx, file", fmt::format("http://127.0.0.1:{}/health.json", port), {},
       [group = nginx.pid()] { return groupCpuTime(group); }},
      {"Beast, io_context each", perThread.url() + "/acp/rpc", {"-s", script},
       cpuOf(perThread.pid())},
      {"Beast, strands", strands.url() + "/acp/rpc", {"-s", script}, cpuOf(strands.pid())},
      {"bridge", bridge.url("/acp/rpc"), {"-s", script}, cpuOf(bridge.program().pid())},
  };

  // The servers take turns in each round, so that all meet the same noise.
  std::vector<std::vector<Figures>> rounds(servers.size());
  std::vector<double> residentMiB;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < servers.size(); ++i) rounds[i].push_back(measure(servers[i]));
    // One reading a round, after every server has had its turn, so growth of the bridge from round
    // to round shows in the last line.
    residentMiB.push_back(residentBytes(bridge.program().pid()) / 1048576.0);
  }

  // Takes the median of each figure on its own, so the rate, p99 and CPU time in one row may come
  // from different rounds.
  const auto medianOf = [&](std::size_t server, double Figures::*figure) {
    std::vector<double> values;
    for (const Figures& figures : rounds[server]) values.push_back(figures.*figure);
    return median(values);
  };
  // The numerator of the last column: at 90,000 req/s for the bridge and 120,000 for nginx, the
  // nginx row shows 0.75, and the bridge's own row shows 1.00.
  const double bridgeRate = medianOf(servers.size() - 1, &Figures::perSecond);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const double rate = medianOf(i, &Figures::perSecond);
    fmt::print("{:>7}  {:<24} {:>9.0f} {:>8.2f} {:>11.1f} {:>13.2f}\n", threads, servers[i].name,
               rate, medianOf(i, &Figures::p99Ms), medianOf(i, &Figures::cpuMicros),
               bridgeRate / rate);
  }
  fmt::print("{:>7}  bridge MiB after each round: {:.1f}\n", threads, fmt::join(residentMiB, " "));
}

}  // namespace
}  // namespace quillmesh::bench

int main() {
  return quillmesh::bench::run([] {
    using namespace quillmesh::bench;
    fmt::print("wrk: {} connections, {} a round; the median of {} rounds.\n", kConnections,
               kRoundTime, kRounds);
    // Printed once for both calls of compare(), whose row format has to keep the same column
    // widths.
    fmt::print("threads  server                       req/s   p99 ms  CPU us/req  bridge/server\n");
    for (const int threads : {1, coresEach()}) compare(threads);
  });
}
