// Durations written as text, such as "45s", "1.5h" or "-2m30s".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/clock.h"

namespace quillmesh::shared {

// An optionally signed sequence of decimal numbers, each with an optional fraction and a unit among
// ns, us (or µs), ms, s, m and h; a bare 0 is allowed. None for any other text and for a value
// beyond the range of a Duration.
std::optional<Duration> parseDuration(std::string_view text);

// The shortest such text of `value`: "0s", "1.5ms", "1h2m3s".
std::string formatDuration(Duration value);

}  // namespace quillmesh::shared
