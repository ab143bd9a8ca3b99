#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/pipeline_manager.h"
#include "desktop/webrtc_server.h"

namespace quillmesh::desktop {

// The pieces that show one display to one client. Only WebRTC is used without the service's lock.
struct DesktopSession {
  // Stops what a shutdown has left running.
  ~DesktopSession() { stop(); }

  // Stops the pieces that are present. Blocking; idempotent.
  void stop();

  const std::string SessionID;
  const std::uint16_t Port;
  PipelineManager Pipeline;
  std::shared_ptr<XdotoolInjector> Injector;
  std::shared_ptr<WebRTCServer> WebRTC;
};

// Keeps the remote desktop sessions. It costs nothing until the first one starts. Thread-safe.
//
// Destroy it after the runtime has stopped; that ends the sessions, their processes and whatever
// they hold down.
class Service {
 public:
  using Session = std::shared_ptr<DesktopSession>;

  explicit Service(Host host) : host_(std::move(host)) {}

  // Replaces the sessions that have the same id or port; they stay stopped when this one fails.
  awaitable<shared::Result<Session>> StartSession(std::string sessionID, PipelineConfig config,
                                                  std::vector<std::string> iceServers);

  // Fails for an unknown id.
  awaitable<shared::Result<Session>> GetSession(std::string sessionID);

  // Waits out the first moments of the session's capture, and fails, stopping the session, when the
  // capture has ended by then. Does nothing for a session that has been replaced or stopped.
  awaitable<shared::Result<>> ConfirmCapture(Session session);

  // Does nothing for an unknown id, or when `only` is given and the id has passed to another.
  awaitable<void> StopSession(std::string sessionID, Session only = nullptr);

  // Hands the peer's candidate to the session's connection; fails for an unknown id or a candidate
  // that the connection refuses.
  awaitable<shared::Result<>> AddICECandidate(std::string sessionID,
                                              webrtc::ICECandidate candidate);

 private:
  awaitable<shared::Result<>> startPieces(DesktopSession& session, PipelineConfig config,
                                          const std::vector<std::string>& iceServers);
  awaitable<void> stopSessionByIDLocked(std::string sessionID);
  awaitable<void> stopSessionsOnPortLocked(std::uint16_t port);

  const Host host_;
  // Held through every start and stop, and taken before any lock of a session's pieces.
  shared::AsyncMutex mu_;
  std::map<std::string, Session> sessions_;  // guarded by mu_
};

}  // namespace quillmesh::desktop
