// One logical connection to a gateway. Private to this folder: callers go through the Manager.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "gateway/manager.h"
#include "gateway/snapshot.h"
#include "shared/net/websocket.h"

namespace quillmesh::gateway {

// Attempts, read loops and the reconnect timer run on the session's own strand; requests and
// disconnects come from anywhere. Three rules keep them apart:
//  - An attempt, a caller's or the timer's, holds connectMu_ from start to end.
//  - Each attempt has an event that calls it off. It is set and tested under mu_, so an attempt
//    that has been called off never installs a socket or reports the session connected.
//  - Only conn_ counts: a socket that the session has let go of changes nothing any more.
//
// The Manager holds every session that it knows, and each coroutine of a session holds it too.
class session : public std::enable_shared_from_this<session> {
 public:
  // `manager` must outlive it.
  session(Manager& manager, std::string_view runtimeID);

  // The calls below may come from any thread and overlap. Those that take `notify` make it the sink
  // of the session's snapshots, log lines and pushes until the next such call; it may be empty.

  // Reuses the live connection when it goes to the same target, else connects with `request`,
  // superseding a caller's or the timer's attempt; attempts take turns. The result carries the
  // session's snapshot either way. Fails with the attempt's error, or with SOCKET_RESET when it is
  // superseded or the session is retired. A caller that is cancelled stops waiting, but the attempt
  // goes on.
  awaitable<ConnectResult> connect(ConnectRequest request, const shared::TransportSink& notify);

  // When the live connection goes to the request's target, makes `notify` the sink and returns
  // true; else changes nothing and returns false. Never waits.
  bool useIfConnected(const ConnectRequest& request, const shared::TransportSink& notify);

  // Sends one request and waits up to `timeout` for its reply (the Timings' request time for zero
  // or less). Fails at once with OFFLINE when the session is not connected; else with the
  // gateway's error, RPC_TIMEOUT (the frame is then withdrawn if it has not left), SOCKET_FAILURE,
  // or SOCKET_CLOSED or SOCKET_RESET when the connection goes first.
  awaitable<RequestResult> request(std::string_view method, const shared::Json& params,
                                   shared::Duration timeout, const shared::TransportSink& notify);

  // Closes the connection and stops reconnecting until the next connect; the requests waiting end
  // with SOCKET_RESET, and an attempt in progress is called off.
  void disconnect(const shared::TransportSink& notify);

  // Ends the session for good: as disconnect, but every later connect fails, and nothing reconnects
  // it. Sends no notification.
  void retire();

  bool connected() const;
  // Where the session's own coroutines run.
  const boost::asio::any_io_executor& executor() const { return strand_; }
  // Whether it does nothing, and will not by itself: disconnected by its client, or refused for
  // good while it had no connection.
  bool idle() const;
  // Connected, in the trimmed `mode`.
  bool connectedInMode(std::string_view mode) const;

 private:
  using Socket = std::shared_ptr<shared::net::WebSocket>;
  using CallOff = std::shared_ptr<shared::Event>;
  using Challenge = shared::OneShot<std::string>;
  // Filled with the gateway's reply, or with none when the request has run out of time.
  using ReplySlot = shared::OneShot<std::optional<RequestResult>>;
  struct Pending {
    std::shared_ptr<ReplySlot> slot;
    shared::SteadyTime deadline;
  };
  // By the number that ends the request's id.
  using PendingTable = std::unordered_map<std::uint64_t, Pending>;

  // A request that has its id and its place in the pending table.
  struct Ticket {
    Socket conn;
    std::uint64_t number = 0;
    std::string id;
    std::shared_ptr<ReplySlot> slot;
  };

  // A socket that the session has let go of, with the requests that waited on it.
  struct Detached {
    Socket conn;
    PendingTable pending;

    // Closes the socket and ends the requests with `notice`. Call it without mu_.
    void close(const GatewayError& notice) const;
  };

  // Runs `work` on the session's strand, and keeps the session alive until it ends.
  void spawn(const char* name, awaitable<void> work);

  // session.cpp: requests, the manual disconnect and notifications.
  // `params` is read before the first wait. `holder` keeps the session alive for a caller that
  // does not.
  awaitable<RequestResult> requestRemoteOnConn(std::string method, const shared::Json& params,
                                               shared::Duration timeout, Socket boundConn,
                                               std::shared_ptr<session> holder = nullptr);
  std::optional<Ticket> enrol(const Socket& boundConn, shared::SteadyTime deadline);
  std::shared_ptr<ReplySlot> takePending(std::uint64_t number);
  // The pending request that a reply's id names; null when there is none.
  std::shared_ptr<ReplySlot> takePending(const shared::Json& id);
  // One timer for the deadlines of every pending request, moved only when it fires or when a
  // request is due before it.
  void watchDeadlineLocked(shared::SteadyTime deadline);
  void expireRequests();
  Detached detachLocked();
  void setSink(shared::TransportSink notify);
  shared::Json snapshotMap() const;
  void emitSnapshot() const;
  void appendLog(std::string_view level, std::string_view category, std::string message) const;
  void emitNotification(std::string_view method, const char* key, shared::Json value) const;

  // session_connect.cpp: attempts and reconnection.
  bool connectedToLocked(const ConnectRequest& request) const;
  std::optional<ConnectResult> reuse(const ConnectRequest& request,
                                     const shared::TransportSink& notify);
  awaitable<void> runConnect(ConnectRequest request, shared::TransportSink notify,
                             std::shared_ptr<shared::OneShot<ConnectResult>> result);
  CallOff configure(ConnectRequest request);
  awaitable<ConnectResult> attemptUntil(shared::Event& calledOff);
  awaitable<ConnectResult> connectAttempt(const shared::Event& calledOff);
  awaitable<Outcome<Socket>> dial() const;
  bool adopt(const Socket& conn, const shared::Event& calledOff);
  void dropUnlessConnected(const Socket& conn);
  ConnectResult accept(const Socket& conn, const shared::Event& calledOff, Grant grant);
  void handleConnectFailure(const GatewayError& error, const shared::Event* timer);
  void scheduleReconnectLocked();
  void stopReconnectLocked();
  awaitable<void> reconnectAfter(shared::Duration delay, CallOff timer);

  // session_read.cpp: what the gateway sends, and the loss of its socket.
  awaitable<void> readLoop(Socket conn, std::shared_ptr<Challenge> challengeCh);
  void handleFrame(const Socket& conn, Challenge& challengeCh, shared::Json frame);
  void handleReply(const Socket& conn, shared::Json frame);
  void handleEvent(const Socket& conn, const std::string& event, shared::Json frame);
  void emitPush(std::string_view event, shared::Json payload, std::int64_t sequence) const;
  void suppressReconnectAfter(const Socket& conn);
  void resetConnAfterProtocolError(const Socket& conn, const GatewayError& error);
  void onConnLost(const Socket& conn);

  Manager& manager_;
  shared::Runtime& runtime_;
  const std::string runtimeID_;
  // For the bridge's own session, a thread of its own while it lives: it writes and reads the
  // frames of every caller.
  const shared::Runtime::KeptExecutor kept_;
  const boost::asio::any_io_executor strand_;
  // What the ids of this session's requests begin with: the time it was made, in microseconds.
  const std::string requestPrefix_;
  boost::asio::steady_timer deadlines_;  // used on strand_

  shared::AsyncMutex connectMu_;  // taken before mu_
  // Written with both locks held, so either one suffices to read it.
  ConnectRequest config_;

  // Guards all below. Never held while the sink runs.
  mutable std::mutex mu_;
  std::shared_ptr<const shared::TransportSink> notify_;
  runtimeSnapshot snapshot_;  // says "connected" only while there is a conn_
  Socket conn_;
  PendingTable pending_;
  std::uint64_t requestSeq_ = 0;
  // When deadlines_ fires.
  shared::SteadyTime deadlinesAt_ = shared::SteadyTime::max();
  CallOff callerAttempt_;   // of the latest caller's attempt
  CallOff reconnectTimer_;  // of the latest timer and the attempt that it starts
  bool manualDisconnect_ = false;
  bool suppressReconnect_ = false;
  bool retired_ = false;
  // When the attempts that have failed since the last success began to fail.
  shared::SteadyTime failingSince_ = shared::SteadyTime::max();
};

}  // namespace quillmesh::gateway
