#include "cli/Commands/CommandRendering.h"

#include <cstdio>

#include "core/Common/Posix/Posix.h"

namespace kavel::cli {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * 86400;

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::int64_t fraction;  // ticks within the second
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil ToCivil(std::int64_t ticks) {
    const std::int64_t unixTicks = ticks - posix::kUnixEpochTicks;
    std::int64_t days = unixTicks / kTicksPerDay;
    std::int64_t rest = unixTicks % kTicksPerDay;
    if (rest < 0) {
        rest += kTicksPerDay;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    Civil c{};
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
    const std::int64_t seconds = rest / kTicksPerSecond;
    c.fraction = rest % kTicksPerSecond;
    c.hour = static_cast<unsigned>(seconds / 3600);
    c.minute = static_cast<unsigned>(seconds / 60 % 60);
    c.second = static_cast<unsigned>(seconds % 60);
    return c;
}

} // namespace

std::string CommandRendering::FormatUtc(std::int64_t ticks) {
    const Civil c = ToCivil(ticks);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02u:%02u:%02u UTC", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second);
    return buffer;
}

std::string CommandRendering::FormatRoundTrip(std::int64_t ticks) {
    const Civil c = ToCivil(ticks);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u.%07lld+00:00", static_cast<long long>(c.year),
                  c.month, c.day, c.hour, c.minute, c.second, static_cast<long long>(c.fraction));
    return buffer;
}

} // namespace kavel::cli
