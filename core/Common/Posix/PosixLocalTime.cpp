/*
 * Converts between Unix seconds and local time through localtime_r and mktime.
 */
#include "core/Common/Posix/PosixLocalTime.h"

#include <time.h>

namespace kavel::posix {

std::int64_t LocalUtcOffsetSeconds(std::int64_t unixSeconds) {
    const time_t when = static_cast<time_t>(unixSeconds);
    struct tm local {};
    // A failed conversion gives 0, which callers cannot tell from UTC.
    if (localtime_r(&when, &local) == nullptr) return 0;
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

std::optional<std::int64_t> LocalTimeToUnixSeconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Negative lets mktime work out whether daylight saving applies; 0 would declare standard
    // time.
    local.tm_isdst = -1;
    // Out-of-range fields are carried over, not refused: 32 January becomes 1 February.
    const time_t result = mktime(&local);
    if (result == static_cast<time_t>(-1) && !(local.tm_year == 69 && local.tm_mon == 11 && local.tm_mday == 31)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(result);
}

} // namespace kavel::posix
