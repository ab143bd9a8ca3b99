#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gateway/connect_request.h"
#include "gateway/results.h"
#include "gateway/timings.h"
#include "shared/net/dialer.h"

namespace quillmesh::gateway {

using shared::awaitable;

class session;

// The bridge's only road to a gateway: one session per runtime id, each a signed-in WebSocket that
// reconnects by itself. Thread-safe. Stop the dialer's runtime before destroying it.
//
// A call that finds its session makes `notify` (which may be empty) the sink of that session's
// snapshots, log lines and pushes until the next such call. Ids and modes are compared trimmed.
// Arguments taken by reference must outlive the wait.
class Manager {
 public:
  Manager(const shared::Dialer& dialer, const Timings& timings);
  ~Manager();

  // Connects the session, or reuses its live connection to the same target. A cancelled caller
  // stops waiting, but the attempt goes on.
  awaitable<ConnectResult> Connect(ConnectRequest request, const shared::TransportSink& notify);

  // Sends one request and waits for its reply; a `timeout` of zero or less means the default. Never
  // retries, and fails at once when the session is not connected.
  awaitable<RequestResult> Request(std::string_view runtimeID, std::string_view method,
                                   const shared::Json& params, shared::Duration timeout,
                                   const shared::TransportSink& notify);

  // The same on a connected session of `mode`: the bridge's own when it is one.
  awaitable<RequestResult> RequestByMode(std::string_view mode, std::string_view method,
                                         const shared::Json& params, shared::Duration timeout,
                                         const shared::TransportSink& notify);

  // Closes the session's connection until the next Connect. An unknown id does nothing.
  void Disconnect(std::string_view runtimeID, const shared::TransportSink& notify);

  bool HasConnectedSession() const;

  // A change applies to every later attempt of every session.
  std::atomic<shared::Duration> ReconnectDelay;
  std::atomic<shared::Duration> ConnectTimeout;
  std::atomic<shared::Duration> ChallengeTimeout;

  const shared::Dialer& dialer() const { return dialer_; }
  const Timings& timings() const { return timings_; }

 private:
  session& lookupOrCreate(std::string_view runtimeID);
  // These return null when there is none.
  session* lookup(std::string_view runtimeID) const;
  session* lookupConnectedByMode(std::string_view mode) const;

  const shared::Dialer& dialer_;
  const Timings timings_;

  mutable std::mutex mu_;  // taken before a session's lock
  // Guarded by mu_. Sessions are never removed, so pointers to them stay valid.
  std::map<std::string, std::unique_ptr<session>, std::less<>> sessions_;
};

}  // namespace quillmesh::gateway
