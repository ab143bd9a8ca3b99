#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace quillmesh::desktop {

// One message of the "input" data channel.
struct InputEvent {
  std::string Type;
  double X = 0;  // a fraction of the screen's width
  double Y = 0;  // a fraction of its height
  std::int64_t Button = 0;
  std::string Key;
};

// Fails on a member of the wrong type. Keys match in any letter case; null reads as absent.
shared::Result<InputEvent> decodeInputEvent(std::string_view message);

// The X keysym name for a browser's key name, a single character or a keysym name. None when the
// result would be more than one plain word: xdotool's command stream expands "$NAME" and can run
// programs.
std::optional<std::string> sanitizeKey(std::string_view key);

// Left, middle and right stay 1, 2 and 3; any other button is the left one.
int mapButton(std::int64_t button);

}  // namespace quillmesh::desktop
