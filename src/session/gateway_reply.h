// A gateway run's reply, put together from the texts of its "chat.run" pushes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::session {

// The gateway sends each piece of a reply twice, as an agent event and as a chat event (two
// sources), each time with the whole text so far. A text that continues its source's last one
// replaces it; any other starts a new piece of that source (a gateway that sends only new pieces,
// or a new message), joined on with nothing between. The reply is the fullest account of any
// source. Not thread-safe.
class GatewayReplyText {
 public:
  // Takes a text of `source`; answers what it adds to the end of the reply, empty when nothing.
  std::string add(std::string_view source, std::string_view text);

  // Empty until a text came.
  const std::string& text() const;

 private:
  struct Source {
    std::string name;
    std::string whole;         // its earlier pieces, then its latest
    std::size_t latestAt = 0;  // where its latest piece starts in `whole`
  };

  std::vector<Source> sources_;
  std::size_t fullest_ = 0;  // index into sources_, when there is one
};

// What the clients of one run have been sent of its reply, as the run's events are written on the
// gateway's reading thread. Thread-safe; its lock may be taken under a session's, never the other
// way round.
class SentGatewayReply {
 public:
  // GatewayReplyText::add under the lock; empty once the run has ended.
  std::string add(std::string_view source, std::string_view text);
  // The run has ended: its text goes, and nothing more is sent.
  void end();

 private:
  std::mutex mu_;
  GatewayReplyText reply_;  // guarded by mu_
  bool ended_ = false;      // guarded by mu_
};

}  // namespace quillmesh::session
