// Checks of ICE candidates and server URLs, whose faults GStreamer does not report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

namespace quillmesh::desktop::webrtc {

// A candidate as a client sends it. An empty `candidate` marks the end of its candidates.
struct ICECandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

// Fails on a member of the wrong type. Keys match in any letter case.
shared::Result<ICECandidate> decodeICECandidate(const shared::Json& object);

// The candidate in the form that GStreamer takes, beginning "candidate:"; fails when it is
// malformed. Empty when there is nothing to add: for the end mark, and for a host name in place of
// an address. Browsers hide behind ".local" names, and are found all the same by their own checks;
// GStreamer would look such a name up, and loses a thread for good when it is closed meanwhile.
shared::Result<std::string> usableCandidate(std::string_view text);

// The index of the candidate's media section among the offer's `mids`. `sdpMid` wins over
// `sdpMLineIndex`; neither means the first section.
shared::Result<unsigned> findSection(const ICECandidate& candidate,
                                     const std::vector<std::string>& mids);

struct StunServer {
  std::string host;  // an IPv6 address has no brackets
  std::uint16_t port = 0;
};

// Reads "stun:host[:port]". Any other URL fails, TURN included: there are no credentials to give.
shared::Result<StunServer> parseStunURL(std::string_view url);

}  // namespace quillmesh::desktop::webrtc
