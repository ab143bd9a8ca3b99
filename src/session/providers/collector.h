// What the notifications of a provider say: the text and the errors of a call, and the event that
// each one stands for. A malformed notification contributes nothing.
#pragma once

#include <string>
#include <unordered_set>

#include "shared/json.h"

namespace quillmesh::session {

// Whether a notification reports on a turn and has params; only those are collected and relayed.
bool isSessionUpdate(const shared::Json& notification);

// A session update as {type, method, text?, status?, toolCall?}; null when it says nothing.
shared::Json structuredExternalACPEvent(const shared::Json& notification);

// Gathers the notifications of one provider call.
class externalACPNotificationCollector {
 public:
  void observe(const shared::Json& notification);

  // Merges what has been gathered into the call's result, an object: any error makes it a failure,
  // else the streamed text becomes its output.
  void apply(shared::Json& result) const;

  // The bytes of text held.
  std::size_t size() const { return deltas_.size() + errorText_.size(); }

 private:
  void addError(std::string text);

  std::string deltas_;     // one piece a line
  std::string errorText_;  // each of errors_ once, in order of arrival
  std::unordered_set<std::string> errors_;
  std::string turnID_;
};

}  // namespace quillmesh::session
