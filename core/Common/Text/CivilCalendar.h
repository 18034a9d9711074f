#pragma once
// Proleptic Gregorian calendar arithmetic on days counted from 1970-01-01 (H. Hinnant's algorithms),
// and the one conversion of a UTC time to its date and time of day, shared by the texts that carry
// UTC date-times (command output, crash reports, the file-metadata cache, snapshot ids).

#include <cstdint>

namespace kavel {

// A date of the proleptic Gregorian calendar and a time of day.
struct CivilDateTime {
    std::int64_t Year = 1970;
    unsigned Month = 1;   // 1..12
    unsigned Day = 1;     // 1..31
    unsigned Hour = 0;    // 0..23
    unsigned Minute = 0;  // 0..59
    unsigned Second = 0;  // 0..59
    std::int64_t Fraction = 0;  // ticks (100 ns) within the second, 0..9999999
};

class CivilCalendar {
public:
    static constexpr std::int64_t kTicksPerSecond = 10'000'000;
    static constexpr std::int64_t kSecondsPerDay = 86'400;
    // Seconds from 0001-01-01T00:00:00 to 1970-01-01T00:00:00.
    static constexpr std::int64_t kUnixEpochSeconds = 62'135'596'800;

    // Days since 1970-01-01 of year y, month m (1..12), day d (1..31).
    static std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept;
    // The date z days after 1970-01-01 (before it when negative).
    static void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept;
    static bool IsLeapYear(std::int64_t y) noexcept;
    // Days in month m (1..12) of year y.
    static unsigned DaysInMonth(std::int64_t y, unsigned m) noexcept;

    // The date and time of day unixSeconds after 1970-01-01T00:00:00 (before it when negative)
    // plus subSecondTicks (0..9999999) ticks. Any value: nothing overflows.
    static CivilDateTime FromUnixSeconds(std::int64_t unixSeconds, std::int64_t subSecondTicks) noexcept;
    // The date and time of day of ticks, 100 ns units since 0001-01-01T00:00:00 (before it when
    // negative, each counted down to the tick before). Any value: nothing overflows.
    static CivilDateTime FromTicks(std::int64_t ticks) noexcept;
};

} // namespace kavel
