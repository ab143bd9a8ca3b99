#include "desktop/webrtc/ice.h"

#include <boost/url/authority_view.hpp>

#include "shared/args.h"
#include "shared/net/resolver.h"
#include "shared/text.h"

namespace quillmesh::desktop::webrtc {
namespace {

using shared::fail;
using shared::Json;
using shared::Result;

constexpr std::string_view kCandidatePrefix = "candidate:";
constexpr std::size_t kMaxCandidateBytes = 1024;
constexpr std::uint16_t kDefaultStunPort = 3478;

bool isNumberIn(std::string_view word, std::int64_t low, std::int64_t high) {
  const auto number = shared::parseInteger(word);
  return number && *number >= low && *number <= high;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> choices) {
  return std::ranges::count(choices, word) > 0;
}

// foundation component transport priority address port "typ" type *(name value)
bool isCandidate(std::string_view text) {
  const auto isPrintable = [](char c) { return c >= ' ' && c <= '~'; };
  if (text.size() > kMaxCandidateBytes || !std::ranges::all_of(text, isPrintable)) return false;
  const std::vector<std::string_view> words = shared::split(text, ' ');
  return words.size() >= 8 && words.size() % 2 == 0 && std::ranges::count(words, "") == 0 &&
         isNumberIn(words[1], 1, 256) && isOneOf(shared::toLower(words[2]), {"udp", "tcp"}) &&
         isNumberIn(words[3], 0, UINT32_MAX) && isNumberIn(words[5], 0, UINT16_MAX) &&
         words[6] == "typ" && isOneOf(words[7], {"host", "srflx", "prflx", "relay"});
}

}  // namespace

Result<ICECandidate> decodeICECandidate(const Json& object) {
  ICECandidate out;
  std::optional<std::string> line;
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"candidate", &line}, {"sdpMid", &out.sdpMid}, {"usernameFragment", &out.usernameFragment}};
  for (const auto& [name, field] : texts) {
    const Json& value = shared::memberIgnoreCase(object, name);
    if (value.is_null()) continue;
    if (!value.is_string()) return fail("{} must be a string, found {}", name, value.type_name());
    *field = value.get<std::string>();
  }
  out.candidate = line.value_or("");

  if (const Json& index = shared::memberIgnoreCase(object, "sdpMLineIndex"); !index.is_null()) {
    const double number = index.is_number() ? index.get<double>() : -1;
    if (number < 0 || number > UINT16_MAX || number != std::trunc(number)) {
      return fail("sdpMLineIndex must be an integer from 0 to {}", UINT16_MAX);
    }
    out.sdpMLineIndex = static_cast<std::uint16_t>(number);
  }
  return out;
}

Result<std::string> usableCandidate(std::string_view text) {
  text = shared::trimView(text);
  if (text.starts_with(kCandidatePrefix)) text.remove_prefix(kCandidatePrefix.size());
  if (text.empty()) return "";
  if (!isCandidate(text)) return fail("malformed candidate {}", shared::quote(text));
  if (!shared::net::parseAddress(shared::split(text, ' ')[4])) return "";
  return fmt::format("{}{}", kCandidatePrefix, text);
}

Result<unsigned> findSection(const ICECandidate& candidate, const std::vector<std::string>& mids) {
  if (candidate.sdpMid && !candidate.sdpMid->empty()) {
    const auto found = std::ranges::find(mids, *candidate.sdpMid);
    if (found == mids.end()) return fail("unknown sdpMid {}", shared::quote(*candidate.sdpMid));
    return found - mids.begin();
  }
  const unsigned index = candidate.sdpMLineIndex.value_or(0);
  if (index >= mids.size()) return fail("sdpMLineIndex {} is out of range", index);
  return index;
}

Result<StunServer> parseStunURL(std::string_view url) {
  // No error repeats the URL: people put passwords into TURN URLs.
  if (shared::startsWithIgnoreCase(url, "turn:") || shared::startsWithIgnoreCase(url, "turns:")) {
    return fail("TURN servers need credentials, which cannot be given");
  }
  constexpr std::string_view kScheme = "stun:";
  const auto malformed = fail("an ICE server URL must have the form stun:host[:port]");
  if (!shared::startsWithIgnoreCase(url, kScheme)) return malformed;
  const auto server = boost::urls::parse_authority(url.substr(kScheme.size()));
  if (!server || server->has_userinfo() || server->encoded_host().empty()) return malformed;
  const std::uint16_t port = server->has_port() ? server->port_number() : kDefaultStunPort;
  if (port == 0) return malformed;
  return StunServer{server->host_address(), port};
}

}  // namespace quillmesh::desktop::webrtc
