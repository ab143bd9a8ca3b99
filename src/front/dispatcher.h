// What the HTTP front hands each decoded request to.
#pragma once

#include "shared/async.h"
#include "shared/rpc.h"

namespace quillmesh::front {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  // Runs one request to its end, whoever is left to read the answer, and gives its result object or
  // its error; it writes no envelope itself. `notify` carries the request's notifications: it may
  // be empty, never blocks, and work that outlives the call may keep a copy of it. Calls may
  // overlap. The request outlives the call. When `resultText` is given, it may receive the JSON
  // text of the result, as writeJson writes it, for the caller to send instead of encoding the
  // result again; it outlives the call and stays empty when there is none.
  virtual shared::awaitable<shared::RPCResult> handleRequest(const shared::RPCRequest& request,
                                                             const shared::TransportSink& notify,
                                                             std::string* resultText = nullptr) = 0;

  // The result that handleRequest gives `request`, as JSON text, when it is the same for every call
  // and known without running the request (a health check's); empty for any other request.
  virtual std::string_view fixedResult(const shared::RPCRequest& /*request*/) const { return {}; }
};

}  // namespace quillmesh::front
