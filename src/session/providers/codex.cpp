#include "session/providers/codex.h"

#include "session/providers/assistant_text.h"
#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::session {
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

Json codexUserInput(const Json& params) {
  Json input = {{"type", "text"}, {"text", StringArg(params, "taskPrompt")}};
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

constexpr CallCompletion kTurnCompletion{isCodexTurnInProgress, isCodexTurnCompletedNotification};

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
  if (displayText(result).empty() && !isProviderFailureResult(result)) {
    result["success"] = false;
    result["error"] = result["message"] = "codex returned no displayable output";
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
  if (!codexThreadID.empty()) return channel.rpcCall("thread/resume", threadParams(codexThreadID));
  return channel.rpcCall("thread/start", codexThreadStartParams(turn.params));
}

Call startTurn(const ProviderClient::Channel& channel, const std::string& codexThreadID,
               const ProviderTurn& turn) {
  Json params = threadParams(codexThreadID);
  params["input"].push_back(codexUserInput(turn.params));
  return channel.rpcCall("turn/start", params, &turn.sink, &kTurnCompletion);
}

}  // namespace

awaitable<ProviderResult> codexCompat::StartSession(const ProviderTurn& turn) {
  return runTurn(turn, "");
}

awaitable<ProviderResult> codexCompat::SendMessage(const ProviderTurn& turn) {
  std::string codexThreadID = lookupThread(turn.sessionID, turn.threadID);
  if (!codexThreadID.empty()) co_return co_await runTurn(turn, std::move(codexThreadID));
  const sessionContinuationUnavailableError refusal{.providerID = providerID_,
                                                    .sessionID = std::string(turn.sessionID),
                                                    .threadID = std::string(turn.threadID),
                                                    .reason = "provider thread mapping is missing"};
  co_return std::unexpected(refusal);
}

awaitable<Result<>> codexCompat::CancelSession(std::string sessionID) {
  const std::string codexThreadID = lookupThread(sessionID, "");
  if (codexThreadID.empty()) co_return Result<>();
  co_return co_await callOnce(open(), "turn/interrupt", threadParams(codexThreadID));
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

  // A resumed thread comes with its whole history, which is not to be held through the turn.
  result->clear();
  result = co_await startTurn(*channel, codexThreadID, turn);
  if (!result) co_return errorOf(result);
  co_return finalizeCodexTurnResult(codexThreadID, std::move(*result));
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

}  // namespace quillmesh::session
