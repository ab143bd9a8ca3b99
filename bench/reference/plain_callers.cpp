// The callers of bench_turns on their own, so that bench/profile can count what the bridge does
// under them as well as under wrk: they wait for each answer in an io_context as a Beast client
// does, and so come back later than wrk's. Prints "N requests in S s" at the end, as wrk does.
//
//   bench_plain_callers --port N [--callers 64] [--seconds 5]
#include <cstdlib>
#include <string_view>

#include "support/plain_load.h"

namespace quillmesh::bench {
namespace {

struct Arguments {
  std::uint16_t port = 0;
  int callers = 64;
  int seconds = 5;
};

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--port") arguments.port = static_cast<std::uint16_t>(value);
    if (name == "--callers") arguments.callers = value;
    if (name == "--seconds") arguments.seconds = value;
  }
  if (arguments.port == 0) throw std::runtime_error("--port is needed");
  return arguments;
}

}  // namespace
}  // namespace quillmesh::bench

int main(int argc, char** argv) {
  using namespace quillmesh::bench;
  return run([&] {
    const Arguments arguments = parse(argc, argv);
    std::vector<std::string> bodies;
    for (int caller = 0; caller < arguments.callers; ++caller) bodies.push_back(turnRequest(caller));
    // The warm-up is part of the time given, as the calls counted include it.
    const LoadResult result = plainLoad({.port = arguments.port}, bodies,
                                        std::chrono::seconds(arguments.seconds) - kWarmUp);
    fmt::print("{} requests in {}s\n", result.calls, arguments.seconds);
  });
}
