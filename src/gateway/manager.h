#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// Clients' sessions are bounded: at most `maxClientSessions` exist at once, and a session that its
// client disconnected, or that the gateway refused for good, is forgotten when a new one needs its
// place. A session whose attempts have all failed for the timings' `retireFailing` is forgotten at
// once. The bridge's own session is never forgotten, and counts towards no bound.
//
// A call that finds its session makes `notify` (which may be empty) the sink of that session's
// snapshots, log lines and pushes until the next such call. Ids and modes are compared trimmed.
// Arguments taken by reference must outlive the wait.
class Manager {
 public:
  static constexpr std::size_t kDefaultMaxClientSessions = 256;

  Manager(const shared::net::Dialer& dialer, const Timings& timings,
          std::size_t maxClientSessions = kDefaultMaxClientSessions);
  ~Manager();

  // Connects the session, or reuses its live connection to the same target. A cancelled caller
  // stops waiting, but the attempt goes on. Fails with kSessionLimit when a new session would go
  // beyond the bound, and at once with kSignFailed when the request brings no device id.
  awaitable<ConnectResult> Connect(ConnectRequest request, const shared::TransportSink& notify);

  // What Connect does when the request's session is connected to its target already, without the
  // snapshot; returns false, and changes nothing, when it is not. Never waits.
  bool UseIfConnected(const ConnectRequest& request, const shared::TransportSink& notify);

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

  // The I/O thread of the session that RequestByMode(mode, ...) would ask now; none when no session
  // of `mode` is connected. A caller that asks often saves each request and reply a hand-over
  // between threads by running there.
  std::optional<boost::asio::any_io_executor> executorByMode(std::string_view mode) const;

  // The sessions that exist now, the bridge's own included.
  std::size_t sessionCount() const;

  // A change applies to every later attempt of every session.
  std::atomic<shared::Duration> ReconnectDelay;
  std::atomic<shared::Duration> ConnectTimeout;
  std::atomic<shared::Duration> ChallengeTimeout;

  const shared::net::Dialer& dialer() const { return dialer_; }
  const Timings& timings() const { return timings_; }

  // Forgets `retired`, if it is still the session of its id. For sessions.
  void forget(std::string_view runtimeID, const session* retired);

 private:
  using SessionPtr = std::shared_ptr<session>;
  using Sessions = std::map<std::string, SessionPtr, std::less<>>;

  // Retires the session and takes it out of the table; the caller frees it after the lock.
  SessionPtr retireLocked(Sessions::iterator entry);

  // Null beyond the bound.
  SessionPtr lookupOrCreate(std::string_view runtimeID);
  // These return null when there is none.
  SessionPtr lookup(std::string_view runtimeID) const;
  SessionPtr lookupConnectedByMode(std::string_view mode) const;

  const shared::net::Dialer& dialer_;
  const Timings timings_;
  const std::size_t maxClientSessions_;

  mutable std::mutex mu_;  // taken before a session's lock
  // Guarded by mu_. Whoever uses a session holds it, so that forgetting it frees it only after.
  Sessions sessions_;
};

}  // namespace quillmesh::gateway
