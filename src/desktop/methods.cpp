#include "desktop/methods.h"

#include "desktop/service.h"
#include "shared/args.h"

namespace quillmesh::desktop {
namespace {

namespace rpc_code = shared::rpc_code;
using shared::Json;
using shared::Result;
using shared::rpcFail;
using shared::RPCResult;
using shared::StringArg;

PipelineConfig readPipelineConfig(const Json& params) {
  const auto number = [&](std::string_view key) {
    return shared::IntArg(StringArg(params, key), 0);
  };
  return {.Display = StringArg(params, "display"),
          .Port = DefaultRTPPort,
          .Width = number("width"),
          .Height = number("height"),
          .FPS = number("fps"),
          .Bitrate = number("bitrate"),
          .UseGPU = shared::BoolArg(StringArg(params, "useGpu"), false),
          .ToolType = "auto"};
}

std::vector<std::string> readICEServers(const Json& params) {
  std::vector<std::string> urls;
  for (const Json& entry : shared::ListArg(params, "iceServers")) {
    if (entry.is_string()) urls.push_back(entry.get<std::string>());
  }
  return urls;
}

awaitable<RPCResult> offer(Service& service, const std::string& sessionID, const Json& params) {
  const std::string sdpOffer = StringArg(params, "sdpOffer");
  if (sdpOffer.empty()) co_return rpcFail(rpc_code::kInvalidParams, "sdpOffer is required");

  const PipelineConfig config = readPipelineConfig(params);
  const auto session = co_await service.StartSession(sessionID, config, readICEServers(params));
  if (!session) {
    co_return rpcFail(rpc_code::kUnavailable,
                      "failed to start desktop session: " + session.error().message);
  }
  const Result<std::string> answer = co_await (*session)->WebRTC->ProcessOffer(sdpOffer + "\r\n");
  if (!answer) {
    co_await service.StopSession(sessionID, *session);
    co_return rpcFail(rpc_code::kExecutionFailed,
                      "failed to process SDP offer: " + answer.error().message);
  }
  // Checked once the answer is ready, so that the capture's first moments overlap the gathering.
  const Result<> capturing = co_await service.ConfirmCapture(*session);
  if (!capturing) {
    co_return rpcFail(rpc_code::kUnavailable,
                      "failed to start desktop session: " + capturing.error().message);
  }
  co_return Json{{"sessionId", sessionID}, {"sdpAnswer", *answer}};
}

awaitable<RPCResult> ice(Service& service, const std::string& sessionID, const Json& params) {
  const Json& object = shared::member(params, "candidate");
  if (!object.is_object()) {
    co_return rpcFail(rpc_code::kInvalidParams, "candidate object is required");
  }
  const Result<webrtc::ICECandidate> candidate = webrtc::decodeICECandidate(object);
  if (!candidate) {
    co_return rpcFail(rpc_code::kInvalidParams,
                      "failed to unmarshal candidate: " + candidate.error().message);
  }
  const Result<> added = co_await service.AddICECandidate(sessionID, *candidate);
  if (!added) {
    co_return rpcFail(rpc_code::kRefused, "failed to add ICE candidate: " + added.error().message);
  }
  co_return Json{{"status", "ok"}};
}

}  // namespace

awaitable<RPCResult> handleMethod(Service& service, std::string_view method, const Json& params) {
  const std::string sessionID = StringArg(params, "sessionId", "default");
  if (method == "quillmesh.desktop.offer") co_return co_await offer(service, sessionID, params);
  if (method == "quillmesh.desktop.ice") co_return co_await ice(service, sessionID, params);
  if (method == "quillmesh.desktop.close") {
    co_await service.StopSession(sessionID);
    co_return Json{{"status", "closed"}};
  }
  co_return rpcFail(rpc_code::kMethodNotFound, fmt::format("unknown desktop method: {}", method));
}

}  // namespace quillmesh::desktop
