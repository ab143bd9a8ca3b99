#include "gateway/session.h"

#include "gateway/frames.h"
#include "shared/text.h"

namespace quillmesh::gateway {

using shared::Duration;
using shared::Json;
using shared::TransportSink;

session::session(Manager& manager, std::string_view runtimeID)
    : manager_(manager),
      runtime_(manager.dialer().runtime()),
      runtimeID_(runtimeID),
      strand_(runtime_.makeStrand()) {}

void session::spawn(const char* name, awaitable<void> work) {
  const auto holding = [](std::shared_ptr<session>, awaitable<void> inner) -> awaitable<void> {
    co_await std::move(inner);
  };
  runtime_.spawnOn(strand_, name, holding(shared_from_this(), std::move(work)));
}

bool session::connected() const {
  const std::lock_guard lock(mu_);
  return snapshot_.connected();
}

bool session::idle() const {
  const std::lock_guard lock(mu_);
  return (manualDisconnect_ || suppressReconnect_) && !conn_ && !snapshot_.connected();
}

bool session::connectedInMode(std::string_view mode) const {
  const std::lock_guard lock(mu_);
  return snapshot_.connected() && shared::trimView(snapshot_.Mode) == mode;
}

awaitable<RequestResult> session::request(std::string_view method, const Json& params,
                                          Duration timeout, const TransportSink& notify) {
  setSink(notify);
  if (timeout <= Duration::zero()) timeout = manager_.timings().request;
  return requestRemoteOnConn(method, params, timeout, nullptr);
}

// Only the handshake binds a socket, which lets it through before the session is connected.
awaitable<RequestResult> session::requestRemoteOnConn(std::string_view method, const Json& params,
                                                      Duration timeout, Socket boundConn) {
  const std::optional<Ticket> ticket = enrol(boundConn);
  if (!ticket && boundConn) co_return std::unexpected(socketClosedError());
  if (!ticket) {
    appendLog("warn", "rpc", fmt::format("blocked request {} | offline", method));
    co_return std::unexpected(offlineError());
  }

  // Whoever fills the slot has taken it out of the table.
  std::optional<RequestResult> reply;
  const shared::Defer withdraw([&] {
    if (!reply) takePending(ticket->id);
  });
  const auto sent = ticket->conn->sendWithdrawable(encodeRequestFrame(ticket->id, method, params));
  if (!sent) co_return std::unexpected(GatewayError{sent.error().message, code::kSocketFailure});

  reply = co_await ticket->slot->waitFor(timeout);
  if (!reply) {
    // A caller that was told of the time-out may try again, so the frame must not follow.
    ticket->conn->withdraw(*sent);
    co_return std::unexpected(
        GatewayError{fmt::format("{} request timeout", method), code::kRPCTimeout});
  }
  if (!*reply) appendLog("error", "rpc", "request failed | " + describeError(reply->error()));
  co_return std::move(*reply);
}

std::optional<session::Ticket> session::enrol(const Socket& boundConn) {
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(shared::systemNow().time_since_epoch());
  auto slot = std::make_shared<ReplySlot>();

  const std::lock_guard lock(mu_);
  if (boundConn ? boundConn != conn_ : !snapshot_.connected()) return std::nullopt;
  std::string id = fmt::format("{}-{}", now.count(), requestSeq_++);
  pending_.emplace(id, slot);
  return Ticket{conn_, std::move(id), std::move(slot)};
}

std::shared_ptr<session::ReplySlot> session::takePending(const std::string& id) {
  const std::lock_guard lock(mu_);
  auto entry = pending_.extract(id);
  return entry ? std::move(entry.mapped()) : nullptr;
}

void session::disconnect(const TransportSink& notify) {
  setSink(notify);
  std::unique_lock lock(mu_);
  manualDisconnect_ = true;
  stopReconnectLocked();
  if (callerAttempt_) callerAttempt_->set();
  const Detached old = detachLocked();
  snapshot_.markOffline();
  lock.unlock();

  appendLog("info", "connect", "manual disconnect");
  old.close(socketResetError());
  emitSnapshot();
}

void session::retire() {
  std::unique_lock lock(mu_);
  retired_ = manualDisconnect_ = true;
  stopReconnectLocked();
  if (callerAttempt_) callerAttempt_->set();
  const Detached old = detachLocked();
  lock.unlock();
  old.close(socketResetError());
}

session::Detached session::detachLocked() {
  return {std::exchange(conn_, nullptr), std::exchange(pending_, {})};
}

void session::Detached::close(const GatewayError& notice) const {
  for (const auto& [id, slot] : pending) slot->set(std::unexpected(notice));
  if (conn) conn->abort();
}

void session::setSink(TransportSink notify) {
  // Declared before the lock, so that the old sink is destroyed after it has been released.
  auto sink = notify ? std::make_shared<const TransportSink>(std::move(notify)) : nullptr;
  const std::lock_guard lock(mu_);
  notify_.swap(sink);
}

Json session::snapshotMap() const {
  const std::lock_guard lock(mu_);
  return snapshot_.Map();
}

void session::emitSnapshot() const {
  emitNotification("quillmesh.gateway.snapshot", "snapshot", snapshotMap());
}

void session::appendLog(std::string_view level, std::string_view category,
                        std::string message) const {
  emitNotification("quillmesh.gateway.log", "log",
                   {{"timestampMs", shared::unixMillis(shared::systemNow())},
                    {"level", level},
                    {"category", category},
                    {"message", std::move(message)}});
}

void session::emitNotification(std::string_view method, const char* key, Json value) const {
  std::unique_lock lock(mu_);
  const auto sink = notify_;
  lock.unlock();
  if (!sink) return;

  Json params = Json::object();
  params["runtimeId"] = runtimeID_;
  params[key] = std::move(value);
  (*sink)(shared::NotificationEnvelope(method, std::move(params)));
}

}  // namespace quillmesh::gateway
