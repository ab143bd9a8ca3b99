#include "desktop/service.h"

#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::desktop {
namespace {

using shared::fail;
using shared::Result;

// Blocking.
Result<> startVideo(DesktopSession& session, const PipelineConfig& config) {
  if (const Result<> bound = session.WebRTC->StartRTPReceiver(session.Port); !bound) {
    return fail("failed to start RTP receiver: {}", bound.error().message);
  }
  if (const Result<> started = session.Pipeline.Start(config); !started) {
    return fail("failed to start capture pipeline: {}", started.error().message);
  }
  return {};
}

}  // namespace

void DesktopSession::stop() {
  Pipeline.Stop();
  if (WebRTC) WebRTC->Close();
  if (Injector) Injector->Close();
}

awaitable<Result<Service::Session>> Service::StartSession(std::string sessionID,
                                                          PipelineConfig config,
                                                          std::vector<std::string> iceServers) {
  if (!config.Display.empty() && !isLocalDisplay(config.Display)) {
    co_return fail("invalid display name");
  }
  const auto lock = co_await mu_.lock();
  config.Display = co_await ResolveDesktopDisplay(host_, config.Display);
  const std::uint16_t port = normalizeRTPPort(config.Port);
  co_await stopSessionByIDLocked(sessionID);
  co_await stopSessionsOnPortLocked(port);

  shared::logf("Starting Remote Desktop session: {}", shared::escaped(sessionID));
  const auto session = std::make_shared<DesktopSession>(sessionID, port, PipelineManager(host_));
  const Result<> started = co_await startPieces(*session, std::move(config), iceServers);
  if (!started) {
    co_await host_.runtime.blocking([&] { session->stop(); });
    co_return shared::errorOf(started);
  }
  sessions_.emplace(std::move(sessionID), session);
  co_return session;
}

awaitable<Result<>> Service::startPieces(DesktopSession& session, PipelineConfig config,
                                         const std::vector<std::string>& iceServers) {
  session.Injector = std::make_shared<XdotoolInjector>(host_, config.Display);
  const Result<> started = co_await session.Injector->Start();
  if (!started) co_return fail("failed to start input injector: {}", started.error().message);
  config.Screen = session.Injector->screen();
  session.WebRTC = std::make_shared<WebRTCServer>(host_, session.Injector);
  const Result<> ready = co_await session.WebRTC->InitPeerConnection(iceServers);
  if (!ready) co_return fail("failed to init peer connection: {}", ready.error().message);
  co_return co_await host_.runtime.blocking([&] { return startVideo(session, config); });
}

awaitable<Result<Service::Session>> Service::GetSession(std::string sessionID) {
  const auto lock = co_await mu_.lock();
  const auto found = sessions_.find(sessionID);
  if (found == sessions_.end()) co_return fail("session {} not found", sessionID);
  co_return found->second;
}

awaitable<Result<>> Service::ConfirmCapture(Session session) {
  const auto lock = co_await mu_.lock();
  const auto found = sessions_.find(session->SessionID);
  if (found == sessions_.end() || found->second != session) co_return Result<>();
  const Result<> capturing = co_await host_.runtime.blocking(
      [&] { return session->Pipeline.Confirm(host_.timings.captureStartup); });
  if (capturing) co_return capturing;
  co_await stopSessionByIDLocked(session->SessionID);
  co_return fail("failed to start capture pipeline: {}", capturing.error().message);
}

awaitable<void> Service::StopSession(std::string sessionID, Session only) {
  const auto lock = co_await mu_.lock();
  const auto found = sessions_.find(sessionID);
  if (only && found != sessions_.end() && found->second != only) co_return;
  co_await stopSessionByIDLocked(std::move(sessionID));
}

awaitable<Result<>> Service::AddICECandidate(std::string sessionID,
                                             webrtc::ICECandidate candidate) {
  const Result<Session> session = co_await GetSession(std::move(sessionID));
  if (!session) co_return shared::errorOf(session);
  co_return co_await host_.runtime.blocking(
      [&] { return (*session)->WebRTC->AddICECandidate(candidate); });
}

awaitable<void> Service::stopSessionByIDLocked(std::string sessionID) {
  const auto entry = sessions_.extract(sessionID);
  if (!entry) co_return;
  shared::logf("Stopping Remote Desktop session: {}", shared::escaped(sessionID));
  co_await host_.runtime.blocking([&] { entry.mapped()->stop(); });
}

awaitable<void> Service::stopSessionsOnPortLocked(std::uint16_t port) {
  for (auto next = sessions_.begin(); next != sessions_.end();) {
    const DesktopSession& session = *(next++)->second;
    if (session.Port != port) continue;
    shared::logf("Stopping Remote Desktop session on RTP port {}: {}", port,
                 shared::escaped(session.SessionID));
    co_await stopSessionByIDLocked(session.SessionID);
  }
}

}  // namespace quillmesh::desktop
