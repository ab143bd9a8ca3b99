#include "gateway/frames.h"
#include "gateway/handshake.h"
#include "gateway/session.h"

namespace quillmesh::gateway {
namespace {

using shared::Duration;
using shared::Event;
using shared::Json;
using shared::TransportSink;

// Artifacts and attachments travel whole, in base64. A gateway that stops reading gets a bounded
// queue, whose frames are refused beyond it, and loses its connection when it takes nothing.
shared::net::WebSocketLimits socketLimits(const Timings& timings) {
  return {.maxMessageBytes = 256 << 20,
          .maxQueuedBytes = 64 << 20,
          .refuseWhenFull = true,
          .writeStallTimeout = timings.writeStall};
}

// The line says 2s whatever the Manager's delay is: clients match its text as it stands.
constexpr std::string_view kSchedulingReconnect = "scheduling reconnect in 2s | ";

std::unexpected<GatewayError> failure(std::string message, const char* code) {
  return std::unexpected(GatewayError{std::move(message), code});
}

}  // namespace

awaitable<ConnectResult> session::connect(ConnectRequest request, const TransportSink& notify) {
  if (auto reused = reuse(request, notify)) co_return std::move(*reused);
  // Apart from the caller, whose cancellation must not leave the session half connected.
  const auto result = std::make_shared<shared::OneShot<ConnectResult>>();
  spawn("gateway connect", runConnect(std::move(request), notify, result));
  co_return co_await result->wait();
}

bool session::connectedToLocked(const ConnectRequest& request) const {
  return snapshot_.connected() && sameConnectTarget(config_, request);
}

bool session::useIfConnected(const ConnectRequest& request, const TransportSink& notify) {
  {
    const std::lock_guard lock(mu_);
    if (!connectedToLocked(request)) return false;
  }
  setSink(notify);
  return true;
}

std::optional<ConnectResult> session::reuse(const ConnectRequest& request,
                                            const TransportSink& notify) {
  std::unique_lock lock(mu_);
  if (!connectedToLocked(request)) return std::nullopt;
  ConnectResult result{.Connected = Connection(), .Snapshot = snapshot_.Map()};
  lock.unlock();
  setSink(notify);
  return result;
}

awaitable<void> session::runConnect(ConnectRequest request, TransportSink notify,
                                    std::shared_ptr<shared::OneShot<ConnectResult>> result) {
  // The first value wins, so this one counts only when the coroutine is unwound.
  const shared::Defer answerAnyway([&] { result->set(connectFailure(offlineError())); });
  {
    // The timer's attempt may hold connectMu_ for minutes, and this connect supersedes it.
    const std::lock_guard lock(mu_);
    stopReconnectLocked();
  }
  const auto turn = co_await connectMu_.lock();
  if (auto reused = reuse(request, notify)) co_return result->set(std::move(*reused));
  {
    const std::lock_guard lock(mu_);
    if (retired_) co_return result->set(connectFailure(socketResetError(), snapshot_.Map()));
  }

  setSink(std::move(notify));
  const CallOff calledOff = configure(std::move(request));
  ConnectResult outcome = co_await attemptUntil(*calledOff);
  if (outcome.Connected) co_return result->set(std::move(outcome));

  handleConnectFailure(outcome.Connected.error(), nullptr);
  outcome.Snapshot = snapshotMap();
  result->set(std::move(outcome));
}

session::CallOff session::configure(ConnectRequest request) {
  std::unique_lock lock(mu_);
  config_ = std::move(request);
  manualDisconnect_ = false;
  suppressReconnect_ = false;
  stopReconnectLocked();
  const CallOff calledOff = callerAttempt_ = std::make_shared<Event>();
  const Detached old = detachLocked();
  snapshot_ = runtimeSnapshot::connecting(config_);
  lock.unlock();

  old.close(socketClosedError());
  const Endpoint& endpoint = config_.Endpoint;
  appendLog("info", "connect",
            fmt::format("attempt {}:{} tls:{} | auth: {}", endpoint.Host, endpoint.Port,
                        endpoint.TLS, formatConnectAuthSummary(config_)));
  emitSnapshot();
  return calledOff;
}

awaitable<ConnectResult> session::attemptUntil(Event& calledOff) {
  auto outcome = co_await shared::runUntil(connectAttempt(calledOff), calledOff);
  if (!outcome) co_return connectFailure(socketResetError());
  if (outcome->Connected && config_.keepDeviceToken) {
    // g++ 12: named, not a temporary in the co_await (shared/async.h).
    auto keeping = config_.keepDeviceToken(outcome->Connected->ReturnedDeviceToken);
    co_await std::move(keeping);
  }
  co_return std::move(*outcome);
}

awaitable<ConnectResult> session::connectAttempt(const Event& calledOff) {
  const Duration challengeWait = manager_.ChallengeTimeout;
  const Outcome<Socket> dialed = co_await dial();
  if (!dialed) co_return connectFailure(dialed.error());
  const Socket& conn = *dialed;
  if (!adopt(conn, calledOff)) co_return connectFailure(socketResetError());
  const shared::Defer closeOnFailure([&] { dropUnlessConnected(conn); });

  const auto challengeCh = std::make_shared<Challenge>();
  spawn("gateway read loop", readLoop(conn, challengeCh));
  const std::optional<std::string> nonce = co_await challengeCh->waitFor(challengeWait);
  if (!nonce) co_return connectFailure({"connect challenge timeout", code::kChallengeTimeout});

  const Outcome<Json> params = buildConnectParams(config_, *nonce);
  if (!params) co_return connectFailure(params.error());
  RequestResult reply =
      co_await requestRemoteOnConn("connect", *params, manager_.timings().connectReply, conn);
  if (!reply) co_return connectFailure(std::move(reply.error()));
  co_return accept(conn, calledOff, readGrant(*reply));
}

awaitable<Outcome<session::Socket>> session::dial() const {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const shared::net::WebSocketDialOptions options{.handshakeTimeout = manager_.ConnectTimeout,
                                                  .limits = socketLimits(manager_.timings())};
  const std::string url = remoteEndpointURL(config_.Endpoint);
  auto socket = co_await shared::net::dialWebSocket(manager_.dialer(), url, options);
  if (!socket) co_return failure(socket.error().message, code::kSocketFailure);
  co_return std::move(*socket);
}

bool session::adopt(const Socket& conn, const Event& calledOff) {
  const std::lock_guard lock(mu_);
  if (calledOff.isSet()) return false;
  conn_ = conn;
  return true;
}

void session::dropUnlessConnected(const Socket& conn) {
  std::unique_lock lock(mu_);
  if (conn != conn_ || snapshot_.connected()) return;
  const Detached failed = detachLocked();
  lock.unlock();
  failed.close(socketClosedError());
}

ConnectResult session::accept(const Socket& conn, const Event& calledOff, Grant grant) {
  {
    const std::lock_guard lock(mu_);
    if (!grant.deviceToken.empty()) config_.Auth.DeviceToken = grant.deviceToken;
    if (calledOff.isSet()) return connectFailure(socketResetError());
    if (conn != conn_) return connectFailure(socketClosedError());
    failingSince_ = shared::SteadyTime::max();
    snapshot_.markConnected(grant);
    snapshot_.HasDeviceToken = !config_.Auth.DeviceToken.empty();
  }
  emitSnapshot();
  appendLog("info", "connect",
            fmt::format("connected {}:{} | role: {} | scopes: {}", config_.Endpoint.Host,
                        config_.Endpoint.Port, grant.role, grant.scopes.size()));
  return {.Connected = Connection{std::move(grant.auth), std::move(grant.deviceToken)},
          .Snapshot = snapshotMap()};
}

// `timer` is null for a caller's attempt. A timer that has been called off leaves the session to
// whoever did that.
void session::handleConnectFailure(const GatewayError& error, const Event* timer) {
  // A key that cannot sign now never will.
  const bool retry = shouldAutoReconnectForCodes(error.Code, error.DetailCode()) &&
                     error.Code != code::kSignFailed;
  bool retiring = false;
  {
    const std::lock_guard lock(mu_);
    if (timer != nullptr && timer->isSet()) return;
    const shared::SteadyTime now = shared::steadyNow();
    failingSince_ = std::min(failingSince_, now);
    retiring = runtimeID_ != kProductionRuntimeID && !manualDisconnect_ &&
               now - failingSince_ >= manager_.timings().retireFailing;
    if (!retry || retiring) suppressReconnect_ = true;
    scheduleReconnectLocked();
    snapshot_.markFailed("Connection failed", error);
    snapshot_.HasDeviceToken = !config_.Auth.DeviceToken.empty();
  }
  if (retiring) {
    appendLog("warn", "socket",
              "session retired after failing for too long | " + describeCode(error));
  } else {
    appendLog("warn", "socket",
              retry ? std::string(kSchedulingReconnect) + describeCode(error)
                    : "auto reconnect suppressed | " + describeCodes(error));
  }
  appendLog("error", "connect",
            fmt::format("failed {}:{} | {}", config_.Endpoint.Host, config_.Endpoint.Port,
                        describeError(error)));
  emitSnapshot();
  if (retiring) manager_.forget(runtimeID_, this);
}

void session::scheduleReconnectLocked() {
  if (manualDisconnect_ || suppressReconnect_) return;
  stopReconnectLocked();
  Duration delay = manager_.ReconnectDelay;
  if (delay <= Duration::zero()) delay = defaultReconnectDelay;
  reconnectTimer_ = std::make_shared<Event>();
  spawn("gateway reconnect", reconnectAfter(delay, reconnectTimer_));
}

void session::stopReconnectLocked() {
  if (const CallOff timer = std::exchange(reconnectTimer_, nullptr)) timer->set();
}

awaitable<void> session::reconnectAfter(Duration delay, CallOff timer) {
  const bool stopped = co_await timer->waitFor(delay);
  if (stopped) co_return;
  const auto turn = co_await connectMu_.lock();
  if (timer->isSet()) co_return;

  appendLog(
      "info", "socket",
      fmt::format("reconnect firing | host: {} | port: {}",
                  firstNonEmpty({config_.Endpoint.Host, "setup-code"}), config_.Endpoint.Port));
  const ConnectResult outcome = co_await attemptUntil(*timer);
  if (!outcome.Connected) handleConnectFailure(outcome.Connected.error(), timer.get());
}

}  // namespace quillmesh::gateway
