// `session.start` relayed through one and two bridge nodes, beside a direct call of the last node.
// The two nodes share the bridge's cores; the last node has the reference's.
#include "shared/net/json_response.h"
#include "support/bridge_process.h"
#include "support/cores.h"
#include "support/load.h"
#include "support/test_server.h"

namespace quillmesh::bench {
namespace {

constexpr char kRequest[] =
    R"({"jsonrpc":"2.0","id":1,"method":"session.start","params":{"sessionId":"s",)"
    R"("taskPrompt":"Summarise the open changes of this repository."}})";

// Answers with a constant and ignores the request, so the last node adds as little work as
// possible to each turn. The id matches that of kRequest.
awaitable<void> answerTurn(shared::net::HttpExchange& exchange) {
  shared::net::writeJsonResponse(exchange, 200,
                                 R"({"id":1,"result":{"success":true,"output":"done"}})");
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

// A node that sends every turn for the worker to `nextUrl`.
test::BridgeProcess relayTo(const std::string& nextUrl) {
  // Stays in scope while the return statement builds the process, so the node starts under this
  // pin.
  const Pinned pin(Role::Bridge);
  return test::BridgeProcess({.env = {{"BRIDGE_IO_THREADS", "2"}},
                              .yaml = fmt::format(R"(
    distributed:
      local_node_id: relay
      task_forward_peer_id: worker
      nodes: [{{id: relay}}, {{id: worker, bridge_endpoint: "{}"}}])",
                                                  nextUrl)});
}

void compare() {
  // The chain is built from its end backwards, since each relay needs the URL of the next node
  // when it starts.
  const test::TestServer worker =
      startOn(Role::Reference, [] { return test::TestServer(answerTurn); });
  const test::BridgeProcess inner = relayTo(worker.url());
  const test::BridgeProcess outer = relayTo(inner.url());
  // The index is the number of relays passed: 0 calls the worker, 1 goes through `inner`, 2
  // through `outer` and then `inner`.
  const std::string urls[] = {worker.url("/acp/rpc"), inner.url("/acp/rpc"), outer.url("/acp/rpc")};

  shared::Runtime runtime(2);
  const shared::net::Dialer dialer(runtime, shared::Env());
  const shared::net::HttpClient client(dialer, test::kPatience);
  fmt::print("callers hops    turns/s   p50 ms   p99 ms   added per hop: p50 ms   p99 ms\n");
  for (const int callers : {1, 8, 64}) {
    LoadResult direct;
    for (int hops = 0; hops < std::ssize(urls); ++hops) {
      const LoadResult load =
          runLoad(runtime, callers, [&](int) { return postRpc(client, urls[hops], kRequest); });
      fmt::print("{:>7} {:>4} {:>10.0f} {:>8.3f} {:>8.3f}", callers, hops, load.perSecond,
                 load.p50Ms, load.p99Ms);
      // The direct call has to come first: it sets the baseline for the later rows, and this
      // branch keeps `hops` = 0 out of the divisions below.
      if (hops == 0) {
        direct = load;
      } else {
        // With a p50 of 0.2 ms direct and 1.0 ms over two hops, this prints (1.0 - 0.2) / 2 =
        // 0.400. The p99 column is a difference of two percentiles, not the p99 of the added
        // delay.
        fmt::print(" {:>23.3f} {:>8.3f}", (load.p50Ms - direct.p50Ms) / hops,
                   (load.p99Ms - direct.p99Ms) / hops);
      }
      fmt::print("\n");
    }
  }
}

}  // namespace
}  // namespace quillmesh::bench

int main() { return quillmesh::bench::run(quillmesh::bench::compare); }
