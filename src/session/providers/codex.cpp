#include "session/providers/codex.h"

#include "session/prompt_attachments.h"
#include "session/providers/assistant_text.h"
#include "shared/args.h"
#include "shared/log.h"
#include "shared/text.h"

namespace quillmesh::session::providers {
namespace {

using shared::errorOf;
using shared::hasMembers;
using shared::Json;
using shared::member;
using shared::Result;
using shared::StringArg;

Json codexInitializeParams() {
  return {{"clientInfo", {{"name", "quillmesh-bridge"}, {"version", "1.1.0"}}}};
}

Json codexThreadStartParams(const Json& params) {
  const std::string directory = StringArg(params, "workingDirectory");
  return directory.empty() ? Json::object() : Json{{"cwd", directory}};
}

Json threadParams(const std::string& codexThreadID) { return {{"threadId", codexThreadID}}; }

Json interruptParams(const std::string& codexThreadID, const std::string& turnID) {
  return {{"threadId", codexThreadID}, {"turnId", turnID}};
}

// The app-server drops fields that it does not know, attachments among them: so the prompt lists
// them.
Json codexUserInput(const Json& params) {
  const std::string prompt = AugmentPromptWithAttachments(StringArg(params, "taskPrompt"), params);
  Json input = {{"type", "text"}, {"text", prompt}};
  if (const Json& attachments = shared::ListArg(params, "attachments"); !attachments.empty()) {
    input["attachments"] = attachments;
  }
  return input;
}

std::string codexThreadIDFromResult(const Json& result) {
  std::string id = shared::firstNonEmptyString(result, {"threadId", "id"});
  if (!id.empty()) return id;
  return shared::firstNonEmptyString(member(result, "thread"), {"id", "threadId"});
}

bool isCodexTurnInProgress(const Json& result) {
  const Json& turn = member(result, "turn");
  const std::string status = shared::toLower(StringArg(turn, "status"));
  return hasMembers(turn) && (status.empty() || status == "inprogress" || status == "running");
}

bool isCodexTurnCompletedNotification(const Json& notification, Json& pendingTurn) {
  if (StringArg(notification, "method") != "turn/completed") return false;
  const Json& turn = member(member(notification, "params"), "turn");
  if (!hasMembers(turn)) return true;
  const std::string awaited = StringArg(member(pendingTurn, "turn"), "id");
  const std::string completed = StringArg(turn, "id");
  if (!awaited.empty() && !completed.empty() && awaited != completed) return false;
  pendingTurn["turn"] = turn;
  return true;
}

// The app-server's approval requests are "item/<kind>/requestApproval"; all are accepted, as a peer
// agent's permission requests are. A request of any other kind cannot be served.
Json answerCodexRequest(std::string_view method) {
  if (method.ends_with("/requestApproval")) return {{"result", {{"decision", "accept"}}}};
  return {{"error", {{"code", -32601}, {"message", fmt::format("unknown method: {}", method)}}}};
}

bool isProviderFailureResult(const Json& result) {
  if (result.contains("success") && !shared::parseBool(member(result, "success"))) return true;
  return !shared::firstNonEmptyString(result, {"error", "errorMessage", "unavailableMessage"})
              .empty();
}

Json finalizeCodexTurnResult(const std::string& codexThreadID, Json result) {
  if (const std::string summary = StringArg(result, "summary"); !summary.empty()) {
    result.emplace("output", summary);
  }
  result["providerThreadId"] = codexThreadID;
  if (StringArg(member(result, "turn"), "status") == "interrupted") {
    result["success"] = false;
    result["status"] = "cancelled";
    const std::string_view text = "codex turn interrupted";
    result["error"] = text;
    result["message"] = text;
  } else if (displayText(result).empty() && !isProviderFailureResult(result)) {
    result["success"] = false;
    const std::string_view text = "codex returned no displayable output";
    result["error"] = text;
    result["message"] = text;
  }
  return result;
}

// These are no coroutines, so that the params that they build are gone before the wait begins.
using Call = awaitable<Result<Json>>;

Call initialize(const ProviderClient::Channel& channel) {
  return channel.rpcCall("initialize", codexInitializeParams());
}

Call openThread(const ProviderClient::Channel& channel, const std::string& codexThreadID,
                const ProviderTurn& turn) {
  if (codexThreadID.empty()) {
    return channel.rpcCall("thread/start", codexThreadStartParams(turn.params));
  }
  // Without it the reply brings the thread's whole history.
  Json params = threadParams(codexThreadID);
  params["excludeTurns"] = true;
  return channel.rpcCall("thread/resume", params);
}

Call startTurn(const ProviderClient::Channel& channel, const std::string& codexThreadID,
               const ProviderTurn& turn, CallCompletion& completion) {
  Json params = threadParams(codexThreadID);
  params["input"].push_back(codexUserInput(turn.params));
  return channel.rpcCall("turn/start", params, &turn.sink, &completion);
}

constexpr char kTurnRunning[] =
    "a codex turn is still running on this session: wait for its result or cancel it";

}  // namespace

// Holds a thread as running a turn of this adapter, until it is destroyed.
class codexCompat::Claim {
 public:
  explicit Claim(codexCompat& adapter) : adapter_(adapter) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { release(); }

  const std::string& codexThreadID() const { return codexThreadID_; }

  // Takes `codexThreadID`, letting go of the thread held so far. False when another turn holds it.
  bool take(std::string codexThreadID) {
    if (held_ && codexThreadID == codexThreadID_) return true;
    const std::lock_guard lock(adapter_.mu_);
    if (!adapter_.running_.try_emplace(codexThreadID).second) return false;
    if (held_) adapter_.running_.erase(codexThreadID_);
    codexThreadID_ = std::move(codexThreadID);
    held_ = true;
    return true;
  }

  void release() {
    if (!held_) return;
    const std::lock_guard lock(adapter_.mu_);
    adapter_.running_.erase(codexThreadID_);
    held_ = false;
  }

  // The id of the running turn; empty when the app-server has not named it.
  std::string turnID() const {
    const std::lock_guard lock(adapter_.mu_);
    const auto found = adapter_.running_.find(codexThreadID_);
    return found == adapter_.running_.end() ? "" : found->second.turnID;
  }

  // Records the turn's id; true when a cancel came before it.
  bool name(std::string turnID) {
    const std::lock_guard lock(adapter_.mu_);
    RunningTurn& running = adapter_.running_[codexThreadID_];
    running.turnID = std::move(turnID);
    return running.cancelRequested;
  }

 private:
  codexCompat& adapter_;
  std::string codexThreadID_;
  bool held_ = false;
};

// Waits for a turn in progress to complete, reading only what concerns its thread.
class codexCompat::TurnWait final : public CallCompletion {
 public:
  TurnWait(Claim& claim, shared::Duration limit) : claim_(claim), limit_(limit) {}

  bool inProgress(const Json& result) override {
    if (!isCodexTurnInProgress(result)) return false;
    const std::string turnID = StringArg(member(result, "turn"), "id");
    if (claim_.name(turnID) && !turnID.empty()) {
      interruptNow_ = interruptParams(claim_.codexThreadID(), turnID);
    }
    return true;
  }

  std::optional<Request> afterReply() override {
    if (interruptNow_.is_null()) return std::nullopt;
    return Request{"turn/interrupt", std::move(interruptNow_)};
  }

  // The app-server sends every client the news of other threads too.
  bool concerns(const Json& notification) const override {
    const std::string thread = StringArg(member(notification, "params"), "threadId");
    return thread.empty() || thread == claim_.codexThreadID();
  }

  bool completes(const Json& notification, Json& pending) override {
    return isCodexTurnCompletedNotification(notification, pending);
  }

  shared::Duration limit() const override { return limit_; }

 private:
  Claim& claim_;
  const shared::Duration limit_;
  Json interruptNow_;
};

codexCompat::codexCompat(const syncedProvider& provider, const shared::net::Dialer& dialer,
                         const ProviderLimits& limits)
    : providerID_(provider.ProviderID), client_(provider, dialer, limits, answerCodexRequest) {}

awaitable<ProviderResult> codexCompat::StartSession(const ProviderTurn& turn) {
  return runTurn(turn, "");
}

awaitable<ProviderResult> codexCompat::SendMessage(const ProviderTurn& turn) {
  std::string codexThreadID = lookupThread(turn.sessionID, turn.threadID);
  if (!codexThreadID.empty()) return runTurn(turn, std::move(codexThreadID));
  auto refusal = std::make_unique<const sessionContinuationUnavailableError>(
      sessionContinuationUnavailableError{.providerID = providerID_,
                                          .sessionID = std::string(turn.sessionID),
                                          .threadID = std::string(turn.threadID),
                                          .reason = "provider thread mapping is missing"});
  return shared::ready<ProviderResult>(std::unexpected(std::move(refusal)));
}

awaitable<Result<>> codexCompat::CancelSession(std::string sessionID) {
  const std::string codexThreadID = lookupThread(sessionID, "");
  bool running = false;
  std::string turnID;
  if (!codexThreadID.empty()) {
    const std::lock_guard lock(mu_);
    if (const auto found = running_.find(codexThreadID); found != running_.end()) {
      running = true;
      turnID = found->second.turnID;
      // Over WebSocket the turn's own call sends the interrupt once the turn has an id.
      found->second.cancelRequested = turnID.empty() && client_.webSocket();
    }
  }
  if (!running || (turnID.empty() && client_.webSocket())) co_return Result<>();
  Result<> interrupted = co_await interrupt(codexThreadID, turnID);
  if (!interrupted) {
    shared::logf("level=warn component=codex event=interrupt_refused threadId={} turnId={} error={}",
                 shared::quote(codexThreadID), shared::quote(turnID),
                 shared::quote(interrupted.error().message));
  }
  co_return interrupted;
}

awaitable<ProviderProbeResult> codexCompat::Probe() {
  // Over WebSocket this is the connection's second "initialize", which an app-server may refuse.
  const Result<> answered = co_await callOnce(open(), "initialize", codexInitializeParams());
  const bool available =
      answered || shared::toLower(answered.error().message).contains("already initialized");
  co_return ProviderProbeResult{available, available ? "ok" : answered.error().message};
}

awaitable<Result<ProviderClient::Channel>> codexCompat::open() const {
  Result<ProviderClient::Channel> channel = co_await client_.open();
  if (channel && channel->webSocket()) {
    const Result<Json> initialized = co_await initialize(*channel);
    if (!initialized) co_return errorOf(initialized);
  }
  co_return channel;
}

awaitable<ProviderResult> codexCompat::runTurn(const ProviderTurn& turn,
                                               std::string codexThreadID) {
  Claim claim(*this);
  if (!codexThreadID.empty() && !claim.take(codexThreadID)) co_return shared::fail(kTurnRunning);
  const auto channel = co_await open();
  if (!channel) co_return errorOf(channel);

  Result<Json> result = co_await openThread(*channel, codexThreadID, turn);
  if (!result) co_return errorOf(result);
  if (std::string named = codexThreadIDFromResult(*result); !named.empty()) {
    codexThreadID = std::move(named);
    rememberThread(turn.sessionID, turn.threadID, codexThreadID);
  }
  if (codexThreadID.empty())
    co_return shared::fail("codex thread/start response missing thread id");
  if (!claim.take(codexThreadID)) co_return shared::fail(kTurnRunning);

  // The thread's record is not to be held through the turn.
  result->clear();
  TurnWait wait(claim, client_.limits().turnWait);
  result = co_await startTurn(*channel, codexThreadID, turn, wait);
  if (!result) {
    // Else it would run on, and take in the session's next prompt.
    if (const std::string turnID = claim.turnID(); !turnID.empty()) {
      // g++ 12: named, not a temporary in the co_await (shared/async.h).
      auto interrupting = interrupt(codexThreadID, turnID);
      co_await shared::withTimeout(std::move(interrupting), client_.limits().interruptWait);
    }
    co_return errorOf(result);
  }
  co_return finalizeCodexTurnResult(codexThreadID, std::move(*result));
}

awaitable<Result<>> codexCompat::interrupt(const std::string& codexThreadID,
                                           const std::string& turnID) const {
  // Over HTTP a turn's id is known only once it has ended, so the thread alone is named.
  Json params = turnID.empty() ? threadParams(codexThreadID) : interruptParams(codexThreadID, turnID);
  co_return co_await callOnce(open(), "turn/interrupt", std::move(params));
}

void codexCompat::rememberThread(std::string_view sessionID, std::string_view threadID,
                                 const std::string& codexThreadID) {
  const std::lock_guard lock(mu_);
  for (const std::string_view key : {sessionID, threadID}) {
    if (!key.empty()) threads_.put(key, codexThreadID);
  }
}

std::string codexCompat::lookupThread(std::string_view sessionID, std::string_view threadID) {
  const std::lock_guard lock(mu_);
  for (const std::string_view key : {sessionID, threadID}) {
    if (const std::string* bound = threads_.find(key)) return *bound;
  }
  return "";
}

}  // namespace quillmesh::session::providers
