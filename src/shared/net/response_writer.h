// The writer behind a streamed response. Private to shared/net.
#pragma once

#include <mutex>

#include "shared/net/http_server.h"
#include "shared/net/transport.h"

namespace quillmesh::shared::net {

// Each response has a writer of its own, so a late write can never reach the next response on the
// same connection.
class ResponseWriter final : public ResponseStream,
                             public std::enable_shared_from_this<ResponseWriter> {
 public:
  enum class Framing { Chunked, Length, UntilClose, NoBody };

  // `contentLength` counts only with Framing::Length.
  ResponseWriter(std::shared_ptr<Transport> transport, std::string head, Framing framing,
                 std::size_t maxQueuedBytes, Duration stallTimeout,
                 std::uint64_t contentLength = 0);

  Status write(std::string_view bytes) override { return append(bytes, true); }
  Status writeFinal(std::string_view bytes) override { return append(bytes, false); }
  awaitable<bool> flush() override;
  void abort() override { breakOff(Status::WriteFailed); }
  const asio::any_io_executor& executor() const override { return strand_; }

  // Queues the end of the body and refuses every later write. False when the response is not whole:
  // broken off, or shorter than its declared length, so that its connection must close.
  bool end();

  // Drops what is queued and closes the connection; later writes are refused with `why`.
  void breakOff(Status why);

  // Lets go of the connection, which those who keep the writer must not pin. On the strand.
  void release();

 private:
  Status append(std::string_view bytes, bool bounded);
  void schedule();
  void pump();
  void writeRest();

  const asio::any_io_executor strand_;
  const Framing framing_;
  const std::size_t maxQueuedBytes_;
  const Duration stallTimeout_;
  // Used on the strand.
  std::shared_ptr<Transport> transport_;
  Watchdog stall_;       // armed while the socket takes no more
  std::string sending_;  // taken from the queue, and sent up to sent_
  std::size_t sent_ = 0;

  std::mutex mu_;  // guards all below
  std::string queued_;
  std::uint64_t unwritten_;  // of the declared length
  Status status_ = Status::Queued;
  bool broken_ = false;
  bool pumping_ = false;
  std::shared_ptr<Event> flushed_;
};

}  // namespace quillmesh::shared::net
