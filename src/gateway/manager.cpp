#include "gateway/manager.h"

#include "gateway/session.h"
#include "shared/text.h"
#include "shared/url.h"

namespace quillmesh::gateway {
namespace {

using shared::Duration;
using shared::Json;
using shared::TransportSink;
using shared::trimView;

}  // namespace

Manager::Manager(const shared::net::Dialer& dialer, const Timings& timings,
                 std::size_t maxClientSessions)
    : ReconnectDelay(timings.reconnectDelay),
      ConnectTimeout(timings.connect),
      ChallengeTimeout(timings.challenge),
      dialer_(dialer),
      timings_(timings),
      maxClientSessions_(maxClientSessions) {}

Manager::~Manager() = default;

awaitable<ConnectResult> Manager::Connect(ConnectRequest request, const TransportSink& notify) {
  const std::string_view runtimeID = trimView(request.RuntimeID);
  if (runtimeID.empty()) {
    co_return connectFailure({"runtimeId is required", code::kInvalidRuntimeID});
  }
  // Such a host would reach the dialer as an address followed by what looks like a path or a query.
  if (const std::string_view host = trimView(request.Endpoint.Host);
      !host.empty() && !shared::isValidHost(host)) {
    co_return connectFailure(
        {fmt::format("invalid gateway host {}: not a host name or an IP address",
                     shared::quote(host)),
         code::kInvalidEndpoint});
  }
  if (trimView(request.Identity.DeviceID).empty()) {
    co_return connectFailure(
        {"no device identity: bring a device identity (identity.deviceId, "
         "identity.publicKeyBase64Url, identity.privateKeyBase64Url); the bridge lends its own "
         "only towards its own gateway",
         code::kSignFailed});
  }
  const SessionPtr target = lookupOrCreate(runtimeID);
  if (!target) {
    co_return connectFailure(
        {fmt::format("too many gateway sessions: at most {} at once; disconnect one first",
                     maxClientSessions_),
         code::kSessionLimit});
  }
  co_return co_await target->connect(std::move(request), notify);
}

bool Manager::UseIfConnected(const ConnectRequest& request, const TransportSink& notify) {
  const SessionPtr target = lookup(request.RuntimeID);
  return target && target->useIfConnected(request, notify);
}

// Not coroutines: the session's request holds the session, and a wait holds no frame of these.
awaitable<RequestResult> Manager::Request(std::string_view runtimeID, std::string_view method,
                                          const Json& params, Duration timeout,
                                          const TransportSink& notify) {
  const SessionPtr target = lookup(runtimeID);
  if (!target) return shared::ready<RequestResult>(std::unexpected(offlineError()));
  return target->request(method, params, timeout, notify);
}

awaitable<RequestResult> Manager::RequestByMode(std::string_view mode, std::string_view method,
                                                const Json& params, Duration timeout,
                                                const TransportSink& notify) {
  const SessionPtr target = lookupConnectedByMode(mode);
  if (!target) return shared::ready<RequestResult>(std::unexpected(offlineError()));
  return target->request(method, params, timeout, notify);
}

std::optional<boost::asio::any_io_executor> Manager::executorByMode(std::string_view mode) const {
  const SessionPtr target = lookupConnectedByMode(mode);
  if (!target) return std::nullopt;
  return target->executor();
}

void Manager::Disconnect(std::string_view runtimeID, const TransportSink& notify) {
  if (const SessionPtr target = lookup(runtimeID)) target->disconnect(notify);
}

bool Manager::HasConnectedSession() const {
  const std::lock_guard lock(mu_);
  return std::ranges::any_of(sessions_,
                             [](const auto& entry) { return entry.second->connected(); });
}

std::size_t Manager::sessionCount() const {
  const std::lock_guard lock(mu_);
  return sessions_.size();
}

void Manager::forget(std::string_view runtimeID, const session* retired) {
  SessionPtr last;  // freed after the lock
  const std::lock_guard lock(mu_);
  const auto found = sessions_.find(trimView(runtimeID));
  if (found == sessions_.end() || found->second.get() != retired) return;
  last = retireLocked(found);
}

Manager::SessionPtr Manager::retireLocked(Sessions::iterator entry) {
  entry->second->retire();
  SessionPtr retired = std::move(entry->second);
  sessions_.erase(entry);
  return retired;
}

Manager::SessionPtr Manager::lookupOrCreate(std::string_view runtimeID) {
  SessionPtr retired;  // freed after the lock
  const std::lock_guard lock(mu_);
  auto found = sessions_.find(runtimeID);
  if (found != sessions_.end()) return found->second;
  const bool own = runtimeID == kProductionRuntimeID;
  const std::size_t clients = sessions_.size() - sessions_.contains(kProductionRuntimeID);
  if (!own && clients >= maxClientSessions_) {
    // A session that its client disconnected, or that was refused for good, makes room.
    const auto idle = std::ranges::find_if(sessions_, [](const auto& entry) {
      return entry.first != kProductionRuntimeID && entry.second->idle();
    });
    if (idle == sessions_.end()) return nullptr;
    retired = retireLocked(idle);
  }
  return sessions_.emplace(runtimeID, std::make_shared<session>(*this, runtimeID)).first->second;
}

Manager::SessionPtr Manager::lookup(std::string_view runtimeID) const {
  const std::lock_guard lock(mu_);
  const auto found = sessions_.find(trimView(runtimeID));
  return found == sessions_.end() ? nullptr : found->second;
}

Manager::SessionPtr Manager::lookupConnectedByMode(std::string_view mode) const {
  mode = trimView(mode);
  // A client can close or re-aim its own session at any time, and reads that session's events.
  if (SessionPtr own = lookup(kProductionRuntimeID); own && own->connectedInMode(mode)) return own;

  const std::lock_guard lock(mu_);
  for (const auto& [id, candidate] : sessions_) {
    if (candidate->connectedInMode(mode)) return candidate;
  }
  return nullptr;
}

}  // namespace quillmesh::gateway
