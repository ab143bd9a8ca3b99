// The RPC decoder, and the envelopes that the bridge builds from what it decoded.
#include <cstdint>

#include "shared/args.h"
#include "shared/rpc.h"

namespace shared = quillmesh::shared;

// Every result is discarded, so a run fails only by a crash, a sanitizer report or an exception
// that leaves this function. A payload that does not decode ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto request = shared::DecodeRPCRequest(payload);
  if (!request) return 0;
  shared::encodeRPCRequest(*request);
  shared::encodeResponse(request->ID, request->Params);
  shared::encodeResponse(request->ID, shared::rpcFail(-1, request->Method, request->Params));
  shared::writeJson(shared::NotificationEnvelope(request->Method, request->Params));
  shared::renderText(request->ID);
  // The names come from Params itself, so the lookups meet values of whatever type the payload
  // gave them.
  for (const auto& [key, value] : request->Params.items()) {
    shared::StringArg(request->Params, key);
    shared::ListArg(request->Params, key);
    shared::AsMap(value);
  }
  return 0;
}
