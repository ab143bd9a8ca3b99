#pragma once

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
  safeSSEStream(std::shared_ptr<ResponseStream> response, safeSSEStreamMeta meta)
      : meta_(std::move(meta)), response_(std::move(response)) {}

  bool write(const Json& payload) {
    return writeEncoded(sseEventType(payload), writeJson(payload));
  }
  bool writeEncoded(std::string_view eventType, std::string_view json);

  // Writes the response envelope (when it is not empty) and the end marker with nothing in between,
  // and closes the stream. Unlike notifications, they are written whatever their size.
  bool done(std::string_view eventType = "", std::string_view envelope = "");

  void close();

  // Writes a keep-alive notification every `interval` until the result is destroyed. Call it on
  // the response's executor, and destroy the result there.
  [[nodiscard]] std::shared_ptr<void> startKeepalive(Duration interval);

  // Logs a warning `event` of this stream, followed by `details`.
  void warn(std::string_view event, std::string_view details) const;

  const safeSSEStreamMeta& meta() const { return meta_; }

 private:
  bool writeRaw(std::string_view eventType, std::string_view data, bool ending = false);

  const safeSSEStreamMeta meta_;
  std::mutex mu_;
  std::shared_ptr<ResponseStream> response_;  // guarded by mu_; null once closed
};

}  // namespace quillmesh::shared::net
