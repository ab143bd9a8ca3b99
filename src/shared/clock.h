#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillmesh::shared {

// Deadlines use the steady clock; times shown to clients use the system clock.
using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

inline SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }
inline SystemTime systemNow() { return std::chrono::system_clock::now(); }

// Injectable sources of "now" for logic that depends on it.
using SteadyClock = std::function<SteadyTime()>;
using SystemClock = std::function<SystemTime()>;

// `now` plus `wait`, saturating where the sum would overflow.
SteadyTime deadlineAfter(Duration wait, SteadyTime now = steadyNow());

std::int64_t unixMillis(SystemTime time);

// RFC 3339 in UTC: whole seconds, or up to nine fractional digits without trailing zeros.
std::string formatRFC3339(SystemTime time);
std::string formatRFC3339Nano(SystemTime time);

// RFC 3339 to the second in the host's time zone, with its offset ("Z" at UTC).
std::string formatLocalRFC3339(SystemTime time);

// The Unix time in nanoseconds, raised where needed so that no two calls in the process return the
// same value. Turn, job and request ids are made of it.
std::int64_t uniqueStamp();

// `prefix` followed by a uniqueStamp, as turn, job and request ids are written.
std::string uniqueID(std::string_view prefix);

}  // namespace quillmesh::shared
