#include "desktop/webrtc/offer.h"

#include <openssl/pem.h>

#include "desktop/webrtc/ice.h"
#include "shared/crypto.h"
#include "shared/text.h"

namespace quillmesh::desktop::webrtc {
namespace {

using shared::fail;
using shared::Result;

// A browser's offer takes some kilobytes and two or three sections, each of which costs sockets.
constexpr std::size_t kMaxOfferBytes = 256 << 10;
constexpr std::size_t kMaxMediaSections = 16;
constexpr int kMaxPayloadType = 127;

// The session's own lines, or those of one "m=" line.
struct Section {
  std::vector<std::string> media;  // kind, port, protocol, formats; empty for the session
  std::vector<std::string_view> lines;

  // The rest of every line that begins with `prefix`.
  std::vector<std::string_view> all(std::string_view prefix) const {
    std::vector<std::string_view> values;
    for (const std::string_view line : lines) {
      if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
    }
    return values;
  }

  std::string_view first(std::string_view prefix) const {
    const auto values = all(prefix);
    return values.empty() ? "" : values.front();
  }

  bool has(std::string_view line) const { return std::ranges::count(lines, line) > 0; }
};

constexpr std::size_t kFirstFormat = 3;

// The session first, then the media sections.
Result<std::vector<Section>> splitSections(std::string_view sdp) {
  std::vector<Section> sections(1);
  for (std::string_view line : shared::split(sdp, '\n')) {
    line = shared::trimView(line);
    if (line.empty()) continue;
    if (!line.starts_with("m=")) {
      sections.back().lines.push_back(line);
      continue;
    }
    sections.push_back({.media = shared::splitTrimmed(line.substr(2), ' ')});
    if (sections.back().media.size() <= kFirstFormat) {
      return fail("invalid media line {}", shared::quote(line));
    }
  }
  const auto& session = sections.front().lines;
  if (session.empty() || session.front() != "v=0") return fail("the offer must begin with v=0");
  if (sections.size() == 1) return fail("the offer has no media section");
  if (sections.size() > kMaxMediaSections + 1) return fail("the offer has too many media sections");
  return sections;
}

// The capture tools fragment large frames, which only packetization mode 1 allows.
bool isFragmentedH264(const Section& video, std::string_view format) {
  const auto parameters = shared::splitTrimmed(video.first(fmt::format("a=fmtp:{} ", format)), ';');
  return shared::equalsIgnoreCase(video.first(fmt::format("a=rtpmap:{} ", format)), "H264/90000") &&
         std::ranges::count(parameters, "packetization-mode=1") > 0;
}

// The client's most preferred payload type that fits the stream.
std::optional<std::uint8_t> findH264(std::span<const Section> sections) {
  for (const Section& section : sections) {
    if (section.media[0] != "video" || section.has("a=sendonly") || section.has("a=inactive")) {
      continue;
    }
    for (const std::string& format : std::span(section.media).subspan(kFirstFormat)) {
      const std::int64_t type = shared::parseInteger(format).value_or(-1);
      if (type >= 0 && type <= kMaxPayloadType && isFragmentedH264(section, format)) return type;
    }
  }
  return std::nullopt;
}

// Null for an unknown or broken algorithm.
const EVP_MD* digestAlgorithm(std::string_view name) {
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

std::vector<Fingerprint> findFingerprints(std::span<const Section> sections) {
  std::vector<Fingerprint> fingerprints;
  for (const Section& section : sections) {
    for (const std::string_view value : section.all("a=fingerprint:")) {
      std::vector<std::string> words = shared::splitTrimmed(shared::toLower(value), ' ');
      if (words.size() != 2 || digestAlgorithm(words[0]) == nullptr) continue;
      std::erase(words[1], ':');
      fingerprints.push_back({std::move(words[0]), std::move(words[1])});
    }
  }
  return fingerprints;
}

bool hasCredentials(const Section& section) {
  return !section.first("a=ice-ufrag:").empty() && !section.first("a=ice-pwd:").empty();
}

std::string withUsableCandidatesOnly(std::string_view sdp) {
  std::string kept;
  for (std::string_view line : shared::split(sdp, '\n')) {
    line = shared::trimView(line);
    if (line.starts_with("a=candidate") && usableCandidate(line.substr(2)).value_or("").empty())
      continue;
    if (!line.empty()) kept.append(line).append("\r\n");
  }
  return kept;
}

}  // namespace

Result<Offer> parseOffer(std::string_view sdp) {
  if (sdp.size() > kMaxOfferBytes) return fail("the offer is too large");
  if (sdp.contains('\0')) return fail("the offer contains a NUL character");
  const auto sections = splitSections(sdp);
  if (!sections) return shared::errorOf(sections);
  const auto media = std::span(*sections).subspan(1);

  Offer offer{.sdp = withUsableCandidatesOnly(sdp), .fingerprints = findFingerprints(*sections)};
  for (const Section& section : media) offer.mids.emplace_back(section.first("a=mid:"));
  if (std::ranges::none_of(*sections, hasCredentials)) {
    return fail("the offer has no ICE credentials");
  }
  if (offer.fingerprints.empty()) return fail("the offer has no usable DTLS fingerprint");
  const auto payloadType = findH264(media);
  if (!payloadType) return fail("the offer receives no H.264 video with packetization-mode=1");
  offer.h264PayloadType = *payloadType;
  return offer;
}

bool matchesFingerprint(std::string_view certificate,
                        const std::vector<Fingerprint>& fingerprints) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> pem(
      BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())), BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> parsed(
      pem ? PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  return parsed && std::ranges::any_of(fingerprints, [&](const Fingerprint& expected) {
           unsigned char digest[EVP_MAX_MD_SIZE];
           unsigned size = 0;
           return X509_digest(parsed.get(), digestAlgorithm(expected.algorithm), digest, &size) &&
                  shared::hexEncode({reinterpret_cast<char*>(digest), size}) == expected.digest;
         });
}

}  // namespace quillmesh::desktop::webrtc
