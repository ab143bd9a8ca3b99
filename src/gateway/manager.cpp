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

awaitable<RequestResult> offline() { co_return RequestResult{.Error = offlineError()}; }

awaitable<ConnectResult> runtimeIDRequired() {
  co_return ConnectResult{.Error = {"runtimeId is required", code::kInvalidRuntimeID}};
}

// Such a host would reach the dialer as an address followed by what looks like a path or a query.
awaitable<ConnectResult> invalidHost(std::string host) {
  co_return ConnectResult{
      .Error = {fmt::format("invalid gateway host {}: not a host name or an IP address",
                            shared::quote(host)),
                code::kInvalidEndpoint}};
}

}  // namespace

Manager::Manager(const shared::Dialer& dialer, const Timings& timings)
    : ReconnectDelay(timings.reconnectDelay),
      ConnectTimeout(timings.connect),
      ChallengeTimeout(timings.challenge),
      dialer_(dialer),
      timings_(timings) {}

Manager::~Manager() = default;

awaitable<ConnectResult> Manager::Connect(ConnectRequest request, const TransportSink& notify) {
  const std::string_view runtimeID = trimView(request.RuntimeID);
  if (runtimeID.empty()) return runtimeIDRequired();
  const std::string_view host = trimView(request.Endpoint.Host);
  if (!host.empty() && !shared::isValidHost(host)) return invalidHost(std::string(host));
  session& target = lookupOrCreate(runtimeID);
  return target.connect(std::move(request), notify);
}

awaitable<RequestResult> Manager::Request(std::string_view runtimeID, std::string_view method,
                                          const Json& params, Duration timeout,
                                          const TransportSink& notify) {
  session* target = lookup(runtimeID);
  return target ? target->request(method, params, timeout, notify) : offline();
}

awaitable<RequestResult> Manager::RequestByMode(std::string_view mode, std::string_view method,
                                                const Json& params, Duration timeout,
                                                const TransportSink& notify) {
  session* target = lookupConnectedByMode(mode);
  return target ? target->request(method, params, timeout, notify) : offline();
}

void Manager::Disconnect(std::string_view runtimeID, const TransportSink& notify) {
  if (session* target = lookup(runtimeID)) target->disconnect(notify);
}

bool Manager::HasConnectedSession() const {
  const std::lock_guard lock(mu_);
  return std::ranges::any_of(sessions_,
                             [](const auto& entry) { return entry.second->connected(); });
}

session& Manager::lookupOrCreate(std::string_view runtimeID) {
  const std::lock_guard lock(mu_);
  auto found = sessions_.find(runtimeID);
  if (found == sessions_.end()) {
    found = sessions_.emplace(runtimeID, std::make_unique<session>(*this, runtimeID)).first;
  }
  return *found->second;
}

session* Manager::lookup(std::string_view runtimeID) const {
  const std::lock_guard lock(mu_);
  const auto found = sessions_.find(trimView(runtimeID));
  return found == sessions_.end() ? nullptr : found->second.get();
}

session* Manager::lookupConnectedByMode(std::string_view mode) const {
  mode = trimView(mode);
  // A client can close or re-aim its own session at any time, and reads that session's events.
  if (session* own = lookup(kProductionRuntimeID); own && own->connectedInMode(mode)) return own;

  const std::lock_guard lock(mu_);
  for (const auto& [id, candidate] : sessions_) {
    if (candidate->connectedInMode(mode)) return candidate.get();
  }
  return nullptr;
}

}  // namespace quillmesh::gateway
