// What the notifications of a provider say: the text and the errors of a call, and the event that
// each one stands for. A malformed notification contributes nothing.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/json.h"

namespace quillmesh::session::providers {

// Whether a notification reports on a turn and has params; only those are collected and relayed.
bool isSessionUpdate(const shared::Json& notification);

// A session update as {type, method, text?, status?, toolCall?}; null when it says nothing. The
// echo of the user's prompt and a turn's lifecycle are status, never text.
shared::Json structuredExternalACPEvent(const shared::Json& notification);

// Gathers the notifications of one provider call.
//
// The agent's text is, in this order of preference: its completed messages (a Codex agentMessage
// item, also as listed by turn/completed), each as the agent wrote it; else the pieces that streamed
// for each message, joined as sent; else the text of the other updates. Messages are separated by a
// line feed, the pieces of one message are not. Other items (the user's prompt, commands, tool
// calls) contribute no text.
class externalACPNotificationCollector {
 public:
  void observe(const shared::Json& notification);

  // Merges what has been gathered into the call's result, an object: any error makes it a failure,
  // else the agent's text becomes its output.
  void apply(shared::Json& result) const;

  // The bytes of text held.
  std::size_t size() const { return size_; }

 private:
  // Texts kept by item id, in the order in which each id first came.
  class ItemTexts {
   public:
    std::string& operator[](const std::string& id);  // the empty id too
    std::string& fresh();                             // for an item without an id
    bool empty() const { return texts_.empty(); }
    std::string joined() const;

   private:
    std::vector<std::string> texts_;
    std::unordered_map<std::string, std::size_t> byID_;
  };

  void observeItem(const shared::Json& item);
  void observeUpdate(const shared::Json& notification);
  void addText(std::string& to, std::string_view text, bool replace = false);
  void addError(std::string text);

  ItemTexts messages_;  // completed agent messages
  ItemTexts streamed_;  // the pieces of agent messages, joined
  std::string deltas_;  // other updates' text: one a line, the pieces of a chunked message joined
  bool inChunkedMessage_ = false;
  std::string errorText_;  // each of errors_ once, in order of arrival
  std::unordered_set<std::string> errors_;
  std::string turnID_;
  std::size_t size_ = 0;
};

}  // namespace quillmesh::session::providers
