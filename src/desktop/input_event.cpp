/*
 * Turns a JSON message into an InputEvent, and reduces key names and button numbers to what
 * xdotool is given. Decoding checks only the types of members; key and button leave it unchanged,
 * so a caller must pass them through sanitizeKey and mapButton before building a command.
 */
#include "desktop/input_event.h"

#include "shared/args.h"
#include "shared/text.h"

namespace quillmesh::desktop {
namespace {

using shared::fail;
using shared::Json;
using shared::Result;

constexpr std::size_t kMaxKeyNameBytes = 64;

// By lower-case browser name or character. Names that both sides share, such as F1, pass unmapped.
// clang-format off
constexpr std::pair<std::string_view, std::string_view> kKeysyms[] = {
    {"enter", "Return"}, {"escape", "Escape"}, {"backspace", "BackSpace"}, {"tab", "Tab"},
    {"meta", "super"}, {"control", "ctrl"}, {"alt", "alt"}, {"shift", "shift"},
    {"altgraph", "ISO_Level3_Shift"}, {"capslock", "Caps_Lock"}, {"numlock", "Num_Lock"},
    {"scrolllock", "Scroll_Lock"}, {"contextmenu", "Menu"}, {"printscreen", "Print"},
    {"arrowleft", "Left"}, {"arrowright", "Right"}, {"arrowup", "Up"}, {"arrowdown", "Down"},
    {"pageup", "Prior"}, {"pagedown", "Next"},
    {" ", "space"}, {"!", "exclam"}, {"\"", "quotedbl"}, {"#", "numbersign"}, {"$", "dollar"},
    {"%", "percent"}, {"&", "ampersand"}, {"'", "apostrophe"}, {"(", "parenleft"},
    {")", "parenright"}, {"*", "asterisk"}, {"+", "plus"}, {",", "comma"}, {"-", "minus"},
    {".", "period"}, {"/", "slash"}, {":", "colon"}, {";", "semicolon"}, {"<", "less"},
    {"=", "equal"}, {">", "greater"}, {"?", "question"}, {"@", "at"}, {"[", "bracketleft"},
    {"\\", "backslash"}, {"]", "bracketright"}, {"^", "asciicircum"}, {"_", "underscore"},
    {"`", "grave"}, {"{", "braceleft"}, {"|", "bar"}, {"}", "braceright"}, {"~", "asciitilde"},
};
// clang-format on

bool isKeysymCharacter(char c) {
  // The plus sign lets a combination such as "ctrl+c" through as one word; white space and "$"
  // stay out.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+';
}

// Leaves `field` alone when the member is absent or null.
template <typename T>
Result<> readMember(const Json& object, std::string_view name, bool (Json::*fits)() const,
                    T& field) {
  const Json& value = shared::memberIgnoreCase(object, name);
  if (value.is_null()) return {};
  // Checked before get, which could throw or convert on a mismatch: a button of 1.5 is refused,
  // not cut to 1.
  if (!(value.*fits)()) return fail("{} has the wrong type", name);
  field = value.get<T>();
  return {};
}

}  // namespace

Result<InputEvent> decodeInputEvent(std::string_view message) {
  const Result<Json> object =
      shared::parseJsonObject(message, shared::Trailing::Refuse, shared::Integers::Keep);
  if (!object) return shared::errorOf(object);

  InputEvent event;
  const Result<> members[] = {readMember(*object, "type", &Json::is_string, event.Type),
                              readMember(*object, "x", &Json::is_number, event.X),
                              readMember(*object, "y", &Json::is_number, event.Y),
                              readMember(*object, "button", &Json::is_number_integer, event.Button),
                              readMember(*object, "key", &Json::is_string, event.Key)};
  // Initializers in braces run in order, so with several faults the one reported is the first in
  // the order type, x, y, button, key. A partly filled event is never returned.
  for (const Result<>& member : members) {
    if (!member) return shared::errorOf(member);
  }
  return event;
}

std::optional<std::string> sanitizeKey(std::string_view key) {
  // A lone space is a key of its own, which trimming would turn into an empty, refused name.
  if (key != " ") key = shared::trimView(key);
  if (key.empty() || key.size() > kMaxKeyNameBytes) return std::nullopt;

  // The table comes before the character check, which would refuse "-" and let "+" through as
  // itself instead of "plus".
  for (const auto& [name, keysym] : kKeysyms) {
    if (shared::equalsIgnoreCase(key, name)) return std::string(keysym);
  }
  constexpr char32_t kFirstPrintableBeyondASCII = 0xA1;
  const shared::Utf8Char first = shared::decodeUtf8(key);
  // The one character must fill the whole key: "é" (U+00E9) becomes "U00E9", while "éa" falls
  // through and is refused below.
  if (first.valid && first.size == key.size() && first.value >= kFirstPrintableBeyondASCII) {
    return fmt::format("U{:04X}", static_cast<std::uint32_t>(first.value));
  }
  // What remains, such as "a" or "F5", passes with its case kept.
  if (!std::ranges::all_of(key, isKeysymCharacter)) return std::nullopt;
  return std::string(key);
}

int mapButton(std::int64_t button) {
  // Anything but 2 and 3, including 0 and negative numbers, becomes button 1, so the cast never
  // narrows a large value.
  return button == 2 || button == 3 ? static_cast<int>(button) : 1;
}

}  // namespace quillmesh::desktop
