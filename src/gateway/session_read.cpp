#include "gateway/chat_run.h"
#include "gateway/frames.h"
#include "gateway/session.h"
#include "shared/args.h"

namespace quillmesh::gateway {

using shared::Json;
using shared::member;

awaitable<void> session::readLoop(Socket conn, std::shared_ptr<Challenge> challengeCh) {
  // Also when the loop is unwound: nobody would read this socket's replies any more.
  const shared::Defer lost([&] { onConnLost(conn); });
  for (;;) {
    const shared::Result<std::string> message = co_await conn->readMessage();
    if (!message) co_return;
    const auto parse = [&] { return shared::parseJsonObject(*message); };
    shared::Result<Json> frame = co_await runtime_.blockingIfLarge(message->size(), parse);
    if (frame) handleFrame(conn, *challengeCh, std::move(*frame));
  }
}

void session::handleFrame(const Socket& conn, Challenge& challengeCh, Json frame) {
  const std::string type = textAt(frame, "type");
  if (type == "res") return handleReply(conn, std::move(frame));
  if (type != "event") return;

  const std::string event = textAt(frame, "event");
  if (event != "connect.challenge") return handleEvent(conn, event, std::move(frame));
  challengeCh.set(textAt(member(frame, "payload"), "nonce"));
  appendLog("debug", "connect", "challenge received");
}

void session::handleReply(const Socket& conn, Json frame) {
  const auto slot = takePending(member(frame, "id"));
  if (!slot) return;
  if (boolValue(member(frame, "ok"))) {
    return slot->set(std::move(frame["payload"]));
  }
  // Acted on here and not by the request, since a gateway tends to close right after a refusal and
  // the loss must find it already applied.
  GatewayError error = parseRemoteError(member(frame, "error"));
  if (!shouldAutoReconnectForCodes(error.Code, error.DetailCode())) suppressReconnectAfter(conn);
  if (isInvalidHandshakeGatewayError(error)) resetConnAfterProtocolError(conn, error);
  slot->set(std::unexpected(std::move(error)));
}

void session::handleEvent(const Socket& conn, const std::string& event, Json frame) {
  Json payload = asMap(std::move(frame["payload"]));
  {
    const std::lock_guard lock(mu_);
    if (conn != conn_) return;
    if (event == "health") snapshot_.HealthPayload = payload;
  }
  if (event == "health") {
    emitSnapshot();
    appendLog("debug", "health", "push health update");
  } else if (event == "seqGap") {
    appendLog("warn", "sync", "sequence gap detected");
  } else if (event == "device.pair.requested" || event == "device.pair.resolved") {
    appendLog(
        "info", "pairing",
        fmt::format("{} | request: {} | device: {}", event, textAt(payload, "requestId", "unknown"),
                    textAt(payload, "deviceId", "unknown")));
  }

  const std::int64_t sequence = intValue(member(frame, "seq"));
  Json run = normalizeChatRunEvent(event, payload);
  if (!run.is_null()) emitPush("chat.run", std::move(run), sequence);
  emitPush(event, std::move(payload), sequence);
}

void session::emitPush(std::string_view event, Json payload, std::int64_t sequence) const {
  Json push = Json::object();
  push["event"] = event;
  push["payload"] = std::move(payload);
  push["sequence"] = sequence;
  emitNotification("quillmesh.gateway.push", "event", std::move(push));
}

void session::suppressReconnectAfter(const Socket& conn) {
  const std::lock_guard lock(mu_);
  if (conn == conn_) suppressReconnect_ = true;
}

// No timer is armed: the session stays down until a caller connects it.
void session::resetConnAfterProtocolError(const Socket& conn, const GatewayError& error) {
  std::unique_lock lock(mu_);
  if (conn != conn_) return;
  const Detached reset = detachLocked();
  snapshot_.markFailed("Disconnected",
                       {error.Message, firstNonEmpty({error.Code, code::kInvalidHandshake})});
  lock.unlock();

  reset.close(socketClosedError());
  appendLog("warn", "socket", error.Message);
}

void session::onConnLost(const Socket& conn) {
  std::unique_lock lock(mu_);
  if (conn != conn_) return;
  const Detached lost = detachLocked();
  // A socket lost during its attempt makes that attempt fail, which reports it and arms the timer.
  const bool wasLive = snapshot_.connected();
  if (wasLive) {
    snapshot_.markFailed("Disconnected", {"Gateway connection closed", code::kSocketClosed});
    scheduleReconnectLocked();
  }
  std::string line = manualDisconnect_ || suppressReconnect_
                         ? fmt::format("closed without reconnect | manual: {} | suppressed: {}",
                                       manualDisconnect_, suppressReconnect_)
                         : "closed by gateway";
  lock.unlock();

  lost.close(socketClosedError());
  if (!wasLive) return;
  appendLog("warn", "socket", std::move(line));
  emitSnapshot();
}

}  // namespace quillmesh::gateway
