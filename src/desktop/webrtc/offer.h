#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace quillmesh::desktop::webrtc {

// An "a=fingerprint" line: the digest of the certificate that the client promises to present.
struct Fingerprint {
  std::string algorithm;  // lower case, such as "sha-256"
  std::string digest;     // lower-case hexadecimal without colons
};

// What the bridge needs to know of a client's SDP offer.
struct Offer {
  std::string sdp;                // without the candidates that usableCandidate turns down
  std::vector<std::string> mids;  // one per media section, in order
  std::vector<Fingerprint> fingerprints;
  std::uint8_t h264PayloadType = 0;
};

// Refuses an offer that cannot lead to a picture. GStreamer takes any text for a description, and
// then answers with a session that never connects.
shared::Result<Offer> parseOffer(std::string_view sdp);

// Whether one of `fingerprints` is that of the PEM certificate.
bool matchesFingerprint(std::string_view certificate, const std::vector<Fingerprint>& fingerprints);

}  // namespace quillmesh::desktop::webrtc
