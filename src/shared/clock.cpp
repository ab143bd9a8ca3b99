#include "shared/clock.h"

#include <fmt/chrono.h>

#include <atomic>
#include <cstring>

namespace quillmesh::shared {
namespace {

// Writes `value` in the `width` characters at `at`, with leading zeros.
void putDigits(char* at, unsigned value, int width) {
  for (int place = width - 1; place >= 0; --place) {
    at[place] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS", digit by digit: the formatting library's calendar costs some twenty times
// as much, and every log line and task view writes one. Instants in nanoseconds lie between the
// years 1677 and 2262, so the year has four digits.
std::string formatSeconds(SystemTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(seconds - days);
  char text[] = "YYYY-MM-DDTHH:MM:SS";
  putDigits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  putDigits(text + 5, static_cast<unsigned>(date.month()), 2);
  putDigits(text + 8, static_cast<unsigned>(date.day()), 2);
  putDigits(text + 11, static_cast<unsigned>(clock.hours().count()), 2);
  putDigits(text + 14, static_cast<unsigned>(clock.minutes().count()), 2);
  putDigits(text + 17, static_cast<unsigned>(clock.seconds().count()), 2);
  return std::string(text, sizeof text - 1);
}

}  // namespace

SteadyTime deadlineAfter(Duration wait, SteadyTime now) {
  return wait >= SteadyTime::max() - now ? SteadyTime::max() : now + wait;
}

std::int64_t unixMillis(SystemTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

std::string formatRFC3339(SystemTime time) { return formatSeconds(time) + 'Z'; }

std::string formatRFC3339Nano(SystemTime time) {
  const Duration fraction = time - std::chrono::floor<std::chrono::seconds>(time);
  std::string text = formatSeconds(time);
  if (fraction > Duration::zero()) {
    char digits[] = ".000000000";
    putDigits(digits + 1, static_cast<unsigned>(fraction.count()), 9);
    std::size_t size = sizeof digits - 1;
    while (digits[size - 1] == '0') --size;  // the fraction is not zero, so a digit stays
    text.append(digits, size);
  }
  text += 'Z';
  return text;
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
  // Both parts copied into the room at once: an append checks and grows for each.
  id.resize_and_overwrite(prefix.size() + digits.size(), [&](char* data, std::size_t) {
    std::memcpy(data, prefix.data(), prefix.size());
    std::memcpy(data + prefix.size(), digits.data(), digits.size());
    return prefix.size() + digits.size();
  });
  return id;
}

}  // namespace quillmesh::shared
