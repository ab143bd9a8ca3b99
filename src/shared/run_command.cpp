#include "shared/run_command.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quillmesh::shared {
namespace {

// Never ends by itself: whether the command takes all its input decides nothing.
awaitable<void> feed(Process& process, std::string_view input) {
  co_await process.writeAndClose(input);
  co_await sleepFor(Duration::max());
}

// Reaps only after the output's end: until then the group may have to be killed, since a process
// that the command left behind can hold the pipe open.
awaitable<Result<std::string>> collect(Process& process, std::size_t limit) {
  std::string output;
  for (;;) {
    const Result<std::string> bytes = co_await process.readStdout();
    if (!bytes) co_return errorOf(bytes);
    if (bytes->empty()) break;
    if (output.size() + bytes->size() > limit) co_return fail("output exceeds {} bytes", limit);
    output += *bytes;
  }
  const Result<> exit = co_await process.wait();
  if (!exit) co_return errorOf(exit);
  co_return output;
}

awaitable<Result<std::string>> communicate(Process& process, std::string_view input,
                                           std::size_t limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto winner = co_await (collect(process, limit) || feed(process, input));
  co_return std::get<0>(std::move(winner));
}

}  // namespace

awaitable<Result<std::string>> runCommand(Runtime& runtime, Command command, std::string input,
                                          RunLimits limits) {
  command.in = command.out = Stdio::Pipe;
  const auto process = co_await runtime.blocking([&] { return Process::start(command); });
  if (!process) co_return errorOf(process);
  auto output =
      co_await withTimeout(communicate(**process, input, limits.outputBytes), limits.time);
  if (!output) co_return fail(kDeadlineExceeded);
  co_return std::move(*output);
}

}  // namespace quillmesh::shared
