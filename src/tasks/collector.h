// What a gateway task hears from the gateway while it waits on it: the chat text and the files
// that its events carry, and the session updates that its client sees of them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/gateway_reply.h"
#include "shared/json.h"
#include "shared/rpc.h"

namespace quillmesh::tasks {

// Whether a chat.run payload ends its run.
bool isTerminalGatewayPayload(const shared::Json& payload);

// The session.update envelope for a chat.run notification that carries text; null for any other.
// Given what the run's clients have been sent, a delta carries only what its text adds to that
// (the gateway sends the whole text so far, and twice), and none goes when it adds nothing.
shared::Json openClawGatewaySessionUpdate(const shared::Json& notification,
                                          std::string_view sessionID, std::string_view threadID,
                                          std::string_view turnID,
                                          session::SentGatewayReply* sent = nullptr);

// The chat text and the artifact-bearing payloads of one call. Written by the gateway's reading
// thread and read by the caller, so it has a lock of its own.
class openClawChatCollector {
 public:
  void observe(const shared::Json& notification);

  // The terminal text, else the reply that the other texts make up.
  std::string output() const;
  // Every kept payload merged in arrival order; null when none was kept.
  shared::Json artifactPayload() const;
  bool isTerminal() const;

 private:
  mutable std::mutex mu_;
  session::GatewayReplyText reply_;          // guarded by mu_
  std::string final_;                        // guarded by mu_
  bool terminal_ = false;                    // guarded by mu_
  std::vector<shared::Json> artifactPayloads_;  // guarded by mu_
};

// The production session carries the events of every task, but hands them to one sink at a time.
// This is that sink: it passes each event to the tasks that listen for its session key and run id,
// and to nobody else. Thread-safe; the sink may outlive it.
class TaskEvents {
 public:
  struct Listener {
    std::string sessionID;  // of the updates that the client sees
    std::string threadID;
    std::string turnID;
    std::shared_ptr<openClawChatCollector> collector;  // may be null
    shared::TransportSink notify;                      // may be empty
    std::shared_ptr<session::SentGatewayReply> sent;   // of the run, for `notify`; may be null
  };

  struct Table;

  // Listens while it lives.
  class Subscription {
   public:
    Subscription();
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class TaskEvents;
    struct Entry;
    std::unique_ptr<Entry> entry_;
  };

  TaskEvents();
  ~TaskEvents();

  // For the events that name `runID` in the OpenClaw session `sessionKey`.
  Subscription subscribe(std::string sessionKey, std::string runID, Listener listener);

  // Hand this to every request of the production session that a task makes.
  const shared::TransportSink& sink() const { return sink_; }

 private:
  std::shared_ptr<Table> table_;
  shared::TransportSink sink_;
};

}  // namespace quillmesh::tasks
