#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shared/json.h"
#include "shared/net/http_server.h"

namespace quillmesh::shared::net {

// What the log lines of a stream say about its request.
struct safeSSEStreamMeta {
  std::string Path;
  std::string Method;
  std::string RequestID;
  std::string SessionID;
  std::string ThreadID;
};

// The label of a payload in log lines: its method, "result", "error" or "unknown".
std::string sseEventType(const Json& payload);

// Writes Server-Sent Events to one response. Thread-safe, never blocks, and safe to use after the
// response has ended. The first write that fails closes the stream and is logged; a closed stream
// refuses writes silently. Every write returns whether it was queued.
class safeSSEStream : public std::enable_shared_from_this<safeSSEStream> {
 public:
  safeSSEStream(std::shared_ptr<ResponseStream> response, const safeSSEStreamMeta& meta);

  bool write(const Json& payload) {
    return writeEncoded(sseEventType(payload), writeJson(payload));
  }
  bool writeEncoded(std::string_view eventType, std::string_view json);

  // Writes the response envelope (when it is not empty) and the end marker with nothing in between,
  // and closes the stream. Unlike notifications, they are written whatever their size.
  bool done(std::string_view eventType = "", std::string_view envelope = "");

  // Also ends the keep-alives. Call it on the response's executor once the stream is kept alive.
  void close();

  // Writes a keep-alive notification every `interval` until close(). Call it on the response's
  // executor.
  void startKeepalive(Duration interval);

  // Logs a warning `event` of this stream, followed by `details`.
  void warn(std::string_view event, std::string_view details) const;

  // The method of the stream's request, as its meta gave it.
  std::string_view method() const { return metaField(1); }

 private:
  bool writeRaw(std::string_view eventType, std::string_view data, bool ending = false);
  // The meta's fields in their order: Path, Method, RequestID, SessionID, ThreadID.
  std::string_view metaField(std::size_t index) const;

  // The meta's texts one after the other, and where each ends: a stream may stay open for an hour,
  // and five strings would take it three times the room.
  std::string metaText_;
  std::array<std::uint32_t, 5> metaEnds_{};
  std::mutex mu_;
  std::shared_ptr<ResponseStream> response_;  // guarded by mu_; null once closed
  // The stream's place among the keep-alives, which holds the stream until close(). Used on the
  // response's executor.
  std::shared_ptr<void> keepalive_;
};

}  // namespace quillmesh::shared::net
