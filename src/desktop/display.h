// Choosing and measuring an X11 display.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host.h"
#include "shared/error.h"

namespace quillmesh::desktop {

inline constexpr std::string_view kFallbackDisplay = ":0.0";

// In pixels.
struct Geometry {
  int width = 1280;
  int height = 720;
};

// Whether `display` is ":N" or "unix:N", with an optional ".screen". Any other name could make the
// tools connect to another host.
bool isLocalDisplay(std::string_view display);

// An explicit request as it is; else the first display that answers, else a last resort. Never
// empty.
awaitable<std::string> ResolveDesktopDisplay(const Host& host, std::string requested);

using DisplayProbe = std::function<awaitable<bool>(std::string display)>;

// The choice itself, which reads nothing but its arguments; none when no candidate answers.
awaitable<std::optional<std::string>> resolveDesktopDisplayWithProber(
    std::string requested, std::string envDisplay, std::vector<std::string> socketDisplays,
    DisplayProbe probe);

// The displays whose sockets lie in `directory`, highest number first. Blocking.
std::vector<std::string> x11SocketDisplays(const std::filesystem::path& directory);

// Asks xdotool for the size of the screen.
awaitable<shared::Result<Geometry>> queryDisplayGeometry(const Host& host, std::string display);

// The environment of a child that talks to `display`: that of the bridge without its secrets, with
// DISPLAY set, and XAUTHORITY supplied from HOME when it is missing. Blocking.
shared::Env desktopCommandEnv(const shared::Env& env, const std::string& display);

}  // namespace quillmesh::desktop
