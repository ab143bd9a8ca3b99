// Load from plain Beast clients that share no code with the bridge, so that neither side of a
// comparison is slowed by the bridge's own client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_provider.h"
#include "support/load.h"

namespace quillmesh::bench {

struct Target {
  std::uint16_t port = 0;  // on 127.0.0.1
  std::string path = "/acp/rpc";
  test::Wire wire = test::Wire::Http;
};

// One closed-loop caller for each body, spread over one thread (and io_context) for each of the
// load's cores. Over HTTP a caller keeps one connection; over a WebSocket it opens one for each call
// and drops it once answered, as the bridge does with an agent. A call succeeds when its reply has
// a result. Throws when a call fails.
LoadResult plainLoad(const Target& target, const std::vector<std::string>& bodies,
                     shared::Duration duration);

// The `session.start` of one caller of a turn, on a session of its own.
std::string turnRequest(int caller);

}  // namespace quillmesh::bench
