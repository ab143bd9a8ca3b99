// The messages of the remote desktop's input channel, and the keys that reach xdotool.
#include "desktop/input_event.h"

#include <cstdint>
#include <stdexcept>

namespace desktop = quillmesh::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto event = desktop::decodeInputEvent(message);
  if (!event) return 0;
  const int button = desktop::mapButton(event->Button);
  if (button < 1 || button > 3) throw std::logic_error("a button beyond 1-3");
  if (const auto key = desktop::sanitizeKey(event->Key)) {
    // xdotool's command stream would split or expand anything else.
    for (const char c : *key) {
      if (c == ' ' || c == '$' || c == '\n' || c == '\r' || c == '\t' || c == '\0') {
        throw std::logic_error("a key that is more than one plain word");
      }
    }
  }
  return 0;
}
