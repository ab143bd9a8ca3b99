// How clients spell execution targets and the gateway provider. Blanks and letter case don't count.
#pragma once

#include <string_view>

#include "shared/text.h"

namespace quillmesh::shared {

inline bool isAgentExecutionTarget(std::string_view value) {
  const std::string word = toLower(trimView(value));
  return word == "agent" || word == "single-agent" || word == "singleagent";
}

inline bool isGatewayExecutionTarget(std::string_view value) {
  return equalsIgnoreCase(trimView(value), "gateway");
}

inline bool isOpenClawProvider(std::string_view value) {
  return equalsIgnoreCase(trimView(value), "openclaw");
}

// Whether a method runs a turn.
inline bool isSessionTurnMethod(std::string_view method) {
  method = trimView(method);
  return method == "session.start" || method == "session.message";
}

}  // namespace quillmesh::shared
