#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "shared/unique_fd.h"
#include "support/support.h"

namespace quillmesh::test {

// A STUN server inside enterPrivateNetwork() that tells everyone that they are kPublicAddress.
class FakeStunServer {
 public:
  static constexpr char kPublicAddress[] = "10.77.0.99";
  static constexpr std::uint16_t kDefaultPort = 19302;

  enum class Mode { Answer, Silent };

  explicit FakeStunServer(std::uint16_t port = kDefaultPort, Mode mode = Mode::Answer);

  const std::string& url() const { return url_; }
  const Recorder<std::string>& requests() const { return requests_; }

 private:
  void serve(const std::stop_token& stop, Mode mode);

  std::string url_;
  shared::UniqueFd socket_;
  Recorder<std::string> requests_;
  std::jthread thread_;
};

}  // namespace quillmesh::test
