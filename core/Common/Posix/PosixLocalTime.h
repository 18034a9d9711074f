#pragma once
// The machine's local time zone (from TZ or /etc/localtime), through the C library.

#include <cstdint>
#include <optional>

namespace kavel::posix {

// Seconds east of UTC that local time differs by at the given instant (Unix seconds).
std::int64_t LocalUtcOffsetSeconds(std::int64_t unixSeconds);

// The Unix seconds of a local wall-clock time (month 1..12). In a gap or overlap of a daylight-saving
// change the C library's choice applies. Nothing when the time cannot be represented.
std::optional<std::int64_t> LocalTimeToUnixSeconds(int year, int month, int day, int hour, int minute, int second);

} // namespace kavel::posix
