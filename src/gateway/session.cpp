#include "gateway/session.h"

#include <boost/asio/post.hpp>
#include <charconv>

#include "gateway/frames.h"
#include "shared/text.h"

namespace quillmesh::gateway {

using shared::Duration;
using shared::Json;
using shared::TransportSink;

namespace {

std::string requestPrefix() {
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(shared::systemNow().time_since_epoch());
  return fmt::format("{}-", now.count());
}

}  // namespace

session::session(Manager& manager, std::string_view runtimeID)
    : manager_(manager),
      runtime_(manager.dialer().runtime()),
      runtimeID_(runtimeID),
      // Only the bridge's own session serves many callers; a client's serves that client.
      kept_(runtimeID_ == kProductionRuntimeID ? runtime_.keepExecutor()
                                               : runtime_.unkeptExecutor()),
      strand_(kept_.executor()),
      requestPrefix_(requestPrefix()),
      deadlines_(strand_) {}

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
  return requestRemoteOnConn(std::string(method), params, timeout, nullptr, shared_from_this());
}

// Only the handshake binds a socket, which lets it through before the session is connected.
awaitable<RequestResult> session::requestRemoteOnConn(
    std::string method, const Json& params, Duration timeout, Socket boundConn,
    [[maybe_unused]] std::shared_ptr<session> holder) {
  const std::optional<Ticket> ticket = enrol(boundConn, shared::deadlineAfter(timeout));
  if (!ticket && boundConn) co_return std::unexpected(socketClosedError());
  if (!ticket) {
    appendLog("warn", "rpc", fmt::format("blocked request {} | offline", method));
    co_return std::unexpected(offlineError());
  }

  // Whoever fills the slot has taken it out of the table.
  bool filled = false;
  const shared::Defer withdraw([&] {
    if (!filled) takePending(ticket->number);
  });
  const auto sent = ticket->conn->sendWithdrawable(encodeRequestFrame(ticket->id, method, params));
  if (!sent) co_return std::unexpected(GatewayError{sent.error().message, code::kSocketFailure});

  std::optional<RequestResult> reply = co_await ticket->slot->wait();
  filled = true;
  if (!reply) {
    // A caller that was told of the time-out may try again, so the frame must not follow.
    ticket->conn->withdraw(*sent);
    co_return std::unexpected(
        GatewayError{fmt::format("{} request timeout", method), code::kRPCTimeout});
  }
  if (!*reply) appendLog("error", "rpc", "request failed | " + describeError(reply->error()));
  co_return std::move(*reply);
}

std::optional<session::Ticket> session::enrol(const Socket& boundConn,
                                              shared::SteadyTime deadline) {
  auto slot = std::make_shared<ReplySlot>();
  std::string id = requestPrefix_;

  const std::lock_guard lock(mu_);
  if (boundConn ? boundConn != conn_ : !snapshot_.connected()) return std::nullopt;
  const std::uint64_t number = requestSeq_++;
  id += fmt::format_int(number).c_str();
  pending_.emplace(number, Pending{slot, deadline});
  watchDeadlineLocked(deadline);
  return Ticket{conn_, number, std::move(id), std::move(slot)};
}

std::shared_ptr<session::ReplySlot> session::takePending(std::uint64_t number) {
  const std::lock_guard lock(mu_);
  auto entry = pending_.extract(number);
  return entry ? std::move(entry.mapped().slot) : nullptr;
}

std::shared_ptr<session::ReplySlot> session::takePending(const Json& id) {
  // Ids are sent as strings, and a reply carries its request's back.
  const std::string text = id.is_string() ? std::string() : stringValue(id);
  std::string_view number =
      shared::trimView(id.is_string() ? id.get_ref<const std::string&>() : text);
  if (!number.starts_with(requestPrefix_)) return nullptr;
  number.remove_prefix(requestPrefix_.size());
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (error != std::errc() || end != number.data() + number.size()) return nullptr;
  return takePending(parsed);
}

void session::watchDeadlineLocked(shared::SteadyTime deadline) {
  if (deadline >= deadlinesAt_) return;
  deadlinesAt_ = deadline;
  // Whichever of these runs last sets the timer to the earliest deadline.
  boost::asio::post(strand_, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    shared::SteadyTime deadline;
    {
      const std::lock_guard lock(self->mu_);
      deadline = self->deadlinesAt_;
    }
    if (deadline == shared::SteadyTime::max()) return;
    self->deadlines_.expires_at(deadline);
    self->deadlines_.async_wait([weak](boost::system::error_code error) {
      const auto self = weak.lock();
      if (self && !error) self->expireRequests();
    });
  });
}

void session::expireRequests() {
  std::vector<std::shared_ptr<ReplySlot>> expired;
  {
    const std::lock_guard lock(mu_);
    const shared::SteadyTime now = shared::steadyNow();
    shared::SteadyTime next = shared::SteadyTime::max();
    std::erase_if(pending_, [&](auto& entry) {
      if (entry.second.deadline > now) {
        next = std::min(next, entry.second.deadline);
        return false;
      }
      expired.push_back(std::move(entry.second.slot));
      return true;
    });
    deadlinesAt_ = shared::SteadyTime::max();
    if (next != shared::SteadyTime::max()) watchDeadlineLocked(next);
  }
  for (const auto& slot : expired) slot->set(std::nullopt);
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
  for (const auto& [id, entry] : pending) entry.slot->set(std::unexpected(notice));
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
