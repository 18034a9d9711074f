/*
 * Splits a tick count into calendar fields and prints them with fixed widths, once for reading and
 * once with the full fraction.
 */
#include "cli/Commands/CommandRendering.h"

#include <cstdio>

#include "core/Common/Text/CivilCalendar.h"

namespace kavel::cli {

// The fraction of a second is cut off, not rounded.
std::string CommandRendering::FormatUtc(std::int64_t ticks) {
    const CivilDateTime c = CivilCalendar::FromTicks(ticks);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02u:%02u:%02u UTC", static_cast<long long>(c.Year), c.Month,
                  c.Day, c.Hour, c.Minute, c.Second);
    return buffer;
}

std::string CommandRendering::FormatRoundTrip(std::int64_t ticks) {
    const CivilDateTime c = CivilCalendar::FromTicks(ticks);
    char buffer[64];
    // Seven padded digits keep single ticks: a fraction of 5 prints as ".0000005".
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u.%07lld+00:00", static_cast<long long>(c.Year),
                  c.Month, c.Day, c.Hour, c.Minute, c.Second, static_cast<long long>(c.Fraction));
    return buffer;
}

} // namespace kavel::cli
