/*
 * Rebuilds a reply from cumulative texts, one account per source, and hands out only what
 * lengthens the longest account; SentGatewayReply wraps this in a lock and an end.
 */
#include "session/gateway_reply.h"

#include <algorithm>
#include <iterator>

namespace quillmesh::session {

std::string GatewayReplyText::add(std::string_view source, std::string_view text) {
  if (text.empty()) return "";
  auto found = std::ranges::find(sources_, source, &Source::name);
  if (found == sources_.end()) {
    sources_.push_back({.name = std::string(source)});
    found = std::prev(sources_.end());
  }
  const auto index = static_cast<std::size_t>(found - sources_.begin());
  const std::size_t before = sources_[fullest_].whole.size();

  Source& from = *found;
  // "Hel" then "Hello" overwrites from latestAt 0 and adds "lo"; a following "Bye" starts at 5 and
  // makes "HelloBye".
  if (text.starts_with(std::string_view(from.whole).substr(from.latestAt))) {
    from.whole.resize(from.latestAt);
  } else {
    from.latestAt = from.whole.size();
  }
  from.whole += text;
  // Either way a source's account only grows at its end.
  if (index == fullest_) return from.whole.substr(before);
  const std::string& fullest = sources_[fullest_].whole;
  if (from.whole.size() <= fullest.size()) return "";
  const bool continues = from.whole.starts_with(fullest);
  fullest_ = index;
  // A longer account that differs earlier on becomes the reply, but it cannot be reached by
  // appending to what was handed out, so the answer is empty.
  return continues ? from.whole.substr(before) : "";
}

const std::string& GatewayReplyText::text() const {
  static const std::string kNone;
  return sources_.empty() ? kNone : sources_[fullest_].whole;
}

std::string SentGatewayReply::add(std::string_view source, std::string_view text) {
  const std::lock_guard lock(mu_);
  return ended_ ? std::string() : reply_.add(source, text);
}

void SentGatewayReply::end() {
  const std::lock_guard lock(mu_);
  ended_ = true;
  reply_ = {};
}

}  // namespace quillmesh::session
