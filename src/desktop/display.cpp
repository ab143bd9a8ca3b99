/*
 * Chooses the X11 display to work with and measures it by running xdotool. A request that leaves
 * the choice open becomes an ordered list of candidates from DISPLAY, the socket directory and
 * fixed names. Each is probed with the same geometry query that measures a display, so one counts
 * as active only when xdotool reports a plausible size for it. Nothing is remembered between
 * calls.
 */
#include "desktop/display.h"

#include <sstream>

#include "shared/log.h"
#include "shared/run_command.h"
#include "shared/text.h"

namespace quillmesh::desktop {
namespace {

namespace fs = std::filesystem;
using shared::fail;
using shared::Result;

constexpr char kSocketDirectory[] = "/tmp/.X11-unix";
constexpr std::size_t kMaxGeometryBytes = 4096;
constexpr std::size_t kMaxDisplayDigits = 9;
constexpr std::int64_t kMaxScreenPixels = 65535;

bool isDisplayNumber(std::string_view text) {
  return !text.empty() && text.size() <= kMaxDisplayDigits &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The first occurrence wins, so the order of preference survives. Names are compared as text after
// trimming: ":0" and ":0.0" both stay and may both be probed.
std::vector<std::string> uniqueDisplayCandidates(const std::vector<std::string>& candidates) {
  std::vector<std::string> unique;
  for (const std::string& candidate : candidates) {
    std::string name = shared::trim(candidate);
    if (!name.empty() && std::ranges::count(unique, name) == 0) unique.push_back(std::move(name));
  }
  return unique;
}

// Any failure of the query, be it the run itself or output that does not parse, counts as no
// answer.
awaitable<bool> answers(const Host& host, std::string display) {
  const Result<Geometry> geometry = co_await queryDisplayGeometry(host, std::move(display));
  co_return geometry.has_value();
}

Result<Geometry> parseGeometry(const std::string& output) {
  std::string words[2];
  if (!(std::istringstream(output) >> words[0] >> words[1])) {
    return fail("invalid geometry output: {}", shared::trimView(output));
  }
  // A word that is no integer becomes 0 and fails the range check below: "1920 abc" is refused
  // with height "abc". The check also has to precede the narrowing to int.
  const std::int64_t width = shared::parseInteger(words[0]).value_or(0);
  const std::int64_t height = shared::parseInteger(words[1]).value_or(0);
  if (std::min(width, height) < 1 || std::max(width, height) > kMaxScreenPixels) {
    return fail("failed to parse geometry: width {}, height {}", shared::quote(words[0]),
                shared::quote(words[1]));
  }
  return Geometry{static_cast<int>(width), static_cast<int>(height)};
}

// Whether a request leaves the choice to the bridge: blank, ":0" or ":0.0".
bool isAutoDesktopDisplay(std::string_view display) {
  const std::string_view name = shared::trimView(display);
  return name.empty() || name == ":0" || name == kFallbackDisplay;
}

}  // namespace

bool isLocalDisplay(std::string_view display) {
  if (!display.starts_with(':') && !display.starts_with("unix:")) return false;
  // Cuts at the first colon, which skips "unix" as well. ":1.0" gives "1" and "0" and passes;
  // ":1.0.0" gives three parts and fails.
  const auto numbers = shared::split(display.substr(display.find(':') + 1), '.');
  return numbers.size() <= 2 && std::ranges::all_of(numbers, isDisplayNumber);
}

awaitable<std::string> ResolveDesktopDisplay(const Host& host, std::string requested) {
  const std::string envDisplay = host.env.EnvOrDefault("DISPLAY");
  const std::vector<std::string> sockets =
      co_await host.runtime.blocking([] { return x11SocketDisplays(kSocketDirectory); });
  // Bound by reference, so the host must outlive the probing; the prober then needs to supply only
  // a display name.
  const DisplayProbe probe = std::bind_front(answers, std::cref(host));
  const std::optional<std::string> found =
      co_await resolveDesktopDisplayWithProber(requested, envDisplay, sockets, probe);

  const std::string wanted = shared::trim(requested);
  // With a blank request and no answer, DISPLAY is used even though its probe failed, then the
  // fixed fallback. A request of ":0" that finds nothing is returned as ":0" at the end.
  if (wanted.empty()) co_return found.value_or(host.env.EnvOrDefault("DISPLAY", kFallbackDisplay));
  if (found && *found != wanted) {
    shared::logf("Resolved remote desktop display {} to active X11 display {}",
                 shared::quote(requested), *found);
  }
  co_return found.value_or(wanted);
}

awaitable<std::optional<std::string>> resolveDesktopDisplayWithProber(
    std::string requested, std::string envDisplay, std::vector<std::string> socketDisplays,
    DisplayProbe probe) {
  // An explicit name is returned without a probe, so a wrong one shows up only when a tool tries
  // to use it.
  if (!isAutoDesktopDisplay(requested)) co_return shared::trim(requested);

  std::vector<std::string> candidates = std::move(socketDisplays);
  // DISPLAY goes first, ahead of the sockets. With DISPLAY ":1", sockets ":2" and ":1" and a
  // request of ":0", the probes run in the order ":1", ":2", ":0", ":0.0".
  candidates.insert(candidates.begin(), std::move(envDisplay));
  candidates.insert(candidates.end(), {requested, std::string(kFallbackDisplay), ":0"});
  for (const std::string& candidate : uniqueDisplayCandidates(candidates)) {
    const bool accepted = co_await probe(candidate);
    if (accepted) co_return candidate;
  }
  co_return std::nullopt;
}

std::vector<std::string> x11SocketDisplays(const fs::path& directory) {
  std::vector<std::int64_t> numbers;
  std::error_code error;
  // With an error code instead of exceptions, a directory that is missing or cannot be read gives
  // the end iterator and thus an empty list.
  for (fs::directory_iterator entry(directory, error), end; entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename();
    if (!name.starts_with('X') || entry->is_directory(error)) continue;
    if (const auto number = shared::parseInteger(name.substr(1))) numbers.push_back(*number);
  }
  // Sorted as numbers, since text would put "X2" before "X10" in descending order.
  std::ranges::sort(numbers, std::greater());
  std::vector<std::string> displays;
  for (const std::int64_t number : numbers) displays.push_back(fmt::format(":{}", number));
  return displays;
}

awaitable<Result<Geometry>> queryDisplayGeometry(const Host& host, std::string display) {
  shared::Command command{.program = "xdotool", .args = {"getdisplaygeometry"}};
  command.env =
      co_await host.runtime.blocking([&] { return desktopCommandEnv(host.env, display); });
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const shared::RunLimits limits{host.timings.displayQuery, kMaxGeometryBytes};
  const Result<std::string> output = co_await runCommand(host.runtime, command, "", limits);
  if (!output) co_return shared::errorOf(output);
  co_return parseGeometry(*output);
}

shared::Env desktopCommandEnv(const shared::Env& env, const std::string& display) {
  shared::Env::Map variables = env.withoutSecrets().variables();
  // A blank display leaves DISPLAY as inherited and adds no XAUTHORITY.
  if (!shared::trimView(display).empty()) {
    variables["DISPLAY"] = display;
    const fs::path home = env.EnvOrDefault("HOME");
    std::error_code ignored;
    if (!home.empty() && fs::exists(home / ".Xauthority", ignored)) {
      // try_emplace keeps an XAUTHORITY that is already set.
      variables.try_emplace("XAUTHORITY", home / ".Xauthority");
    }
  }
  return shared::Env(std::move(variables));
}

}  // namespace quillmesh::desktop
