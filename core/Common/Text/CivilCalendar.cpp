/*
 * Converts between day counts and calendar dates by integer arithmetic alone, on eras of 400 years
 * (146097 days) and years that start in March. FromTicks splits ticks into seconds and a remainder
 * for FromUnixSeconds, which works out the time of day and leaves the date to CivilFromDays.
 */
#include "core/Common/Text/CivilCalendar.h"

namespace kavel {

namespace {

// a / b rounded down, and what that leaves of a (0..b-1), for b > 0; neither overflows.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept { return a / b - (a % b < 0 ? 1 : 0); }
std::int64_t FloorMod(std::int64_t a, std::int64_t b) noexcept { return a % b + (a % b < 0 ? b : 0); }

} // namespace

std::int64_t CivilCalendar::DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // January and February count to the year before, so that a leap day comes last and shifts no
    // other month.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: 1 April gives (153 * 1 + 2) / 5 + 1 - 1 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilCalendar::CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Taking out leap days first keeps the last day of a leap year in its year: day 1460 gives
    // 1459 / 365 = 3, not 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool CivilCalendar::IsLeapYear(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned CivilCalendar::DaysInMonth(std::int64_t y, unsigned m) noexcept {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

CivilDateTime CivilCalendar::FromUnixSeconds(std::int64_t unixSeconds, std::int64_t subSecondTicks) noexcept {
    // Rounding down puts second -1 at 23:59:59 of day -1, 1969-12-31.
    const std::int64_t secondOfDay = FloorMod(unixSeconds, kSecondsPerDay);
    CivilDateTime t;
    CivilFromDays(FloorDiv(unixSeconds, kSecondsPerDay), t.Year, t.Month, t.Day);
    t.Hour = static_cast<unsigned>(secondOfDay / 3600);
    t.Minute = static_cast<unsigned>(secondOfDay / 60 % 60);
    t.Second = static_cast<unsigned>(secondOfDay % 60);
    t.Fraction = subSecondTicks;
    return t;
}

CivilDateTime CivilCalendar::FromTicks(std::int64_t ticks) noexcept {
    return FromUnixSeconds(FloorDiv(ticks, kTicksPerSecond) - kUnixEpochSeconds, FloorMod(ticks, kTicksPerSecond));
}

} // namespace kavel
