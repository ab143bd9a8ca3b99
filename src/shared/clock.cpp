#include "shared/clock.h"

#include <fmt/chrono.h>

#include <atomic>

#include "shared/text.h"

namespace quillmesh::shared {
namespace {

std::string formatSeconds(SystemTime time) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(seconds));
}

}  // namespace

SteadyTime deadlineAfter(Duration wait) {
  const SteadyTime now = steadyNow();
  return wait >= SteadyTime::max() - now ? SteadyTime::max() : now + wait;
}

std::int64_t unixMillis(SystemTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

std::string formatRFC3339(SystemTime time) { return formatSeconds(time) + 'Z'; }

std::string formatRFC3339Nano(SystemTime time) {
  const Duration fraction = time - std::chrono::floor<std::chrono::seconds>(time);
  const std::string digits = fmt::format(".{:09}", fraction.count());
  return fmt::format("{}{}Z", formatSeconds(time), trimRight(digits, ".0"));
}

std::string formatLocalRFC3339(SystemTime time) {
  const long offset = fmt::localtime(std::chrono::system_clock::to_time_t(time)).tm_gmtoff;
  if (offset == 0) return formatRFC3339(time);
  const long minutes = std::abs(offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", formatSeconds(time + std::chrono::seconds(offset)),
                     offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::int64_t uniqueStamp() {
  static std::atomic<std::int64_t> last = 0;
  const std::int64_t now = Duration(systemNow().time_since_epoch()).count();
  std::int64_t previous = last.load();
  while (!last.compare_exchange_weak(previous, std::max(now, previous + 1))) {
  }
  return std::max(now, previous + 1);
}

std::string uniqueID(std::string_view prefix) {
  const fmt::format_int digits(uniqueStamp());
  std::string id;
  id.reserve(prefix.size() + digits.size());
  id.append(prefix).append(digits.data(), digits.size());
  return id;
}

}  // namespace quillmesh::shared
