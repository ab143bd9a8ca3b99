/*
 * Reads the gateway's notifications and spreads them to the tasks waiting on a run. A table maps
 * session key and run id to listeners; the sink looks up the event's pair, feeds each listener's
 * collector, and then sends its client a session update. The collector gathers text, artifact
 * payloads and the terminal mark under its own lock, so that another thread can ask for them. A
 * subscription's entry removes its listener from the table when it is destroyed.
 */
#include "tasks/collector.h"

#include <map>

#include "shared/args.h"
#include "shared/text.h"
#include "tasks/artifact_merge.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::member;
using shared::StringArg;

// In order of precedence: the first of these with a non-empty text is used.
const std::initializer_list<std::string_view> kTextKeys = {"assistantText", "text", "message",
                                                               "output", "summary"};
constexpr std::string_view kArtifactKeys[] = {"artifacts", "files", "attachments",
                                              "remoteWorkingDirectory", "remoteWorkspaceRefKind"};
constexpr std::string_view kTerminalStates[] = {"ok",       "done",     "error",     "final",
                                                "failed",   "success",  "timeout",   "canceled",
                                                "complete", "cancelled", "completed", "timed_out"};

// Returns a reference instead of a copy, so the notification has to outlive its use.
const Json& eventOf(const Json& notification) {
  return shared::AsMap(member(shared::member(notification, "params"), "event"));
}

const Json& payloadOf(const Json& event) { return shared::AsMap(member(event, "payload")); }

bool isChatRun(const Json& event) { return StringArg(event, "event") == "chat.run"; }

bool carriesArtifacts(const Json& payload) {
  return shared::hasMembers(payload) &&
         std::ranges::any_of(kArtifactKeys,
                             [&](std::string_view key) { return payload.contains(key); });
}

}  // namespace

bool isTerminalGatewayPayload(const Json& payload) {
  if (!payload.is_object()) return false;
  // Only the boolean true counts; a string "true" or a number 1 does not equal it.
  if (member(payload, "terminal") == true) return true;
  const std::string state = shared::toLower(StringArg(payload, "state"));
  return std::ranges::find(kTerminalStates, state) != std::end(kTerminalStates);
}

Json openClawGatewaySessionUpdate(const Json& notification, std::string_view sessionID,
                                  std::string_view threadID, std::string_view turnID,
                                  session::SentGatewayReply* sent) {
  const Json& event = eventOf(notification);
  if (!isChatRun(event)) return nullptr;
  const Json& payload = payloadOf(event);
  std::string text = shared::firstNonEmptyString(payload, kTextKeys);
  // This holds for terminal payloads as well: a run that ends without text gives no update.
  if (text.empty()) return nullptr;
  const bool terminal = isTerminalGatewayPayload(payload);
  // A terminal update carries the whole text, whatever went before.
  if (sent != nullptr && !terminal) {
    // After "Hel" was sent, a payload with "Hello" leaves "lo". The call also records the text as
    // sent, so it must happen once per update.
    text = sent->add(StringArg(payload, "source"), text);
    if (text.empty()) return nullptr;
  }

  Json update = {{"sessionId", sessionID}, {"threadId", threadID}, {"turnId", turnID},
                 {"type", "delta"},        {"event", "delta"},     {"delta", text},
                 {"text", text},           {"pending", true},      {"error", false}};
  if (terminal) {
    update["type"] = "status";
    update["event"] = "completed";
    update["message"] = text;
    update["pending"] = false;
    update["error"] = shared::equalsIgnoreCase(StringArg(payload, "state"), "error");
  }
  return shared::NotificationEnvelope("session.update", std::move(update));
}

void openClawChatCollector::observe(const Json& notification) {
  const Json& event = eventOf(notification);
  if (event.empty()) return;
  const Json& payload = payloadOf(event);
  const bool artifacts = carriesArtifacts(payload);
  const bool chatRun = isChatRun(event);
  if (!artifacts && !chatRun) return;
  // The terminal mark is read only from chat.run events; others can contribute artifacts but
  // cannot end the run.
  const bool terminal = chatRun && isTerminalGatewayPayload(payload);
  std::string text = chatRun ? shared::firstNonEmptyString(payload, kTextKeys) : "";

  // Taken after the payload has been read, which keeps the time under the lock short.
  const std::lock_guard lock(mu_);
  if (artifacts) artifactPayloads_.push_back(payload);
  // Set before the return for empty text, so a run that ends without text still counts as ended,
  // and output() falls back to the reply.
  if (terminal) terminal_ = true;
  if (text.empty()) return;
  if (terminal) {
    // A later terminal text replaces an earlier one, while the texts of a running reply are
    // combined by `reply_`.
    final_ = std::move(text);
  } else {
    reply_.add(StringArg(payload, "source"), text);
  }
}

std::string openClawChatCollector::output() const {
  const std::lock_guard lock(mu_);
  std::string text = shared::trim(final_);
  // Trimmed before the test, so a terminal text of blanks counts as none.
  return text.empty() ? shared::trim(reply_.text()) : text;
}

Json openClawChatCollector::artifactPayload() const {
  const std::lock_guard lock(mu_);
  if (artifactPayloads_.empty()) return nullptr;
  Json merged = Json::object();
  // Merges into a new object and leaves the kept payloads alone, so the call can be repeated while
  // more arrive.
  for (const Json& payload : artifactPayloads_) mergeOpenClawArtifactPayload(merged, payload);
  return merged;
}

bool openClawChatCollector::isTerminal() const {
  // Once true, the mark is not reset, so a caller may poll it.
  const std::lock_guard lock(mu_);
  return terminal_;
}

// Held by shared pointers from the TaskEvents, its sink and each subscription, so it lives as long
// as the last of them.
struct TaskEvents::Table {
  using Key = std::pair<std::string, std::string>;

  void deliver(const Json& notification) {
    const Json& payload = payloadOf(eventOf(notification));
    Key key{StringArg(payload, "sessionKey"), StringArg(payload, "runId")};
    // An event that lacks either part of the key reaches no listener.
    if (key.first.empty() || key.second.empty()) return;
    std::vector<std::shared_ptr<const Listener>> found;
    {
      // The listeners are copied under the lock and called without it, because a callback that
      // ends or adds a subscription takes the same lock. The price is that a listener may still be
      // called just after its subscription ended; the shared pointer keeps it alive for that.
      const std::lock_guard lock(mu);
      const auto [first, last] = listeners.equal_range(key);
      for (auto it = first; it != last; ++it) found.push_back(it->second);
    }
    for (const auto& listener : found) {
      // The collector comes first, so it already holds the event when `notify` runs.
      if (listener->collector) listener->collector->observe(notification);
      if (!listener->notify) continue;
      Json update = openClawGatewaySessionUpdate(notification, listener->sessionID,
                                                 listener->threadID, listener->turnID,
                                                 listener->sent.get());
      if (!update.is_null()) listener->notify(update);
    }
  }

  std::mutex mu;
  std::multimap<Key, std::shared_ptr<const Listener>> listeners;  // guarded by mu
};

struct TaskEvents::Subscription::Entry {
  ~Entry() {
    const std::lock_guard lock(table->mu);
    const auto [first, last] = table->listeners.equal_range(key);
    for (auto it = first; it != last; ++it) {
      // Several listeners may share a key, so the pointer tells which one is this entry's. The
      // loop stops at once, as erasing invalidates the iterator.
      if (it->second == listener) {
        table->listeners.erase(it);
        break;
      }
    }
  }

  std::shared_ptr<Table> table;
  Table::Key key;
  std::shared_ptr<const Listener> listener;
};

// Defined here, where Entry is complete, because the unique_ptr needs its destructor. Assigning
// over a live subscription ends the old one.
TaskEvents::Subscription::Subscription() = default;
TaskEvents::Subscription::Subscription(Subscription&&) noexcept = default;
TaskEvents::Subscription& TaskEvents::Subscription::operator=(Subscription&&) noexcept = default;
TaskEvents::Subscription::~Subscription() = default;

TaskEvents::TaskEvents()
    : table_(std::make_shared<Table>()),
      sink_([table = table_](const Json& notification) { table->deliver(notification); }) {}

TaskEvents::~TaskEvents() = default;

TaskEvents::Subscription TaskEvents::subscribe(std::string sessionKey, std::string runID,
                                               Listener listener) {
  auto entry = std::make_unique<Subscription::Entry>();
  // Set first, since the entry's destructor locks through `table` and the steps below may throw.
  entry->table = table_;
  // Trimmed, because the lookup compares keys exactly.
  entry->key = {shared::trim(sessionKey), shared::trim(runID)};
  entry->listener = std::make_shared<const Listener>(std::move(listener));
  {
    const std::lock_guard lock(table_->mu);
    table_->listeners.emplace(entry->key, entry->listener);
  }
  Subscription subscription;
  // The listener now lives as long as the returned object; discarding the result ends the
  // subscription at once.
  subscription.entry_ = std::move(entry);
  return subscription;
}

}  // namespace quillmesh::tasks
