// The endpoint through which clients fetch the files of gateway tasks with signed URLs.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "gateway/service.h"
#include "shared/net/http_server.h"
#include "shared/runtime.h"
#include "tasks/download_urls.h"
#include "tasks/timings.h"

namespace quillmesh::tasks {

using shared::awaitable;

// The largest file served, which is also the inline limit asked of the gateway.
inline constexpr std::size_t openClawArtifactDownloadMaxBytes = 64 << 20;
inline constexpr int openClawArtifactReadAttempts = 3;
// A download holds its file, decoded in the place of its base64 text: 1.33 times the file, at most
// 85 MiB. The gateway's replies arrive one at a time, so only one reply text is read at once.
inline constexpr std::size_t kDefaultMaxConcurrentArtifactDownloads = 8;

// "attachment" with the last element of the path as the file name, safe to stand in a header.
std::string artifactContentDisposition(std::string_view relativePath);

// Serves signed download links: checks the link, reads the file from the gateway with
// "quillmesh.artifacts.read" and answers it whole or as one byte range. Thread-safe. What it is
// given by reference must outlive it.
class ArtifactDownloads {
 public:
  // `maxConcurrent` bounds the downloads that hold a file in memory at once.
  ArtifactDownloads(shared::Runtime& runtime, gateway::Service& gateway,
                    const ArtifactDownloadSigner& signer, std::size_t maxConcurrent,
                    const Timings& timings);

  // Answers a GET that has passed the bridge's CORS, origin and bearer checks.
  awaitable<void> serve(shared::net::HttpExchange& exchange);

  // The reply of the last attempt: a read is tried up to three times unless it succeeds or finds
  // the file missing.
  awaitable<gateway::RequestResult> readOpenClawArtifactWithRetry(
      std::string_view gatewayProvider, const shared::Json& readParams,
      const shared::TransportSink& notify);

 private:
  // The file of a link that has passed its checks; answers the request itself.
  awaitable<void> serveFile(shared::net::HttpExchange& exchange, const shared::Json& readParams,
                            std::string_view artifactScope, std::string_view relativePath);

  shared::Runtime& runtime_;
  gateway::Service& gateway_;
  const ArtifactDownloadSigner& signer_;
  const std::size_t maxConcurrent_;
  const Timings& timings_;
  std::atomic<std::size_t> active_ = 0;
};

}  // namespace quillmesh::tasks
