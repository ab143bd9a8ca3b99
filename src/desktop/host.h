#pragma once

#include "desktop/timings.h"
#include "shared/env.h"
#include "shared/runtime.h"

namespace quillmesh::desktop {

using shared::awaitable;

// What every piece of a session works with. The service owns it, and it outlives the pieces.
struct Host {
  shared::Runtime& runtime;
  shared::Env env;
  Timings timings;
};

}  // namespace quillmesh::desktop
