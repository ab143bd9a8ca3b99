#pragma once

#include <string_view>

#include "shared/async.h"
#include "shared/rpc.h"

namespace quillmesh::desktop {

class Service;

// Serves "quillmesh.desktop.offer", ".ice" and ".close". The arguments must outlive the call.
shared::awaitable<shared::RPCResult> handleMethod(Service& service, std::string_view method,
                                                  const shared::Json& params);

}  // namespace quillmesh::desktop
