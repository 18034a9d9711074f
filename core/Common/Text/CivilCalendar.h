#pragma once
// Proleptic Gregorian calendar arithmetic on days counted from 1970-01-01 (H. Hinnant's algorithms),
// shared by the texts that carry UTC date-times.

#include <cstdint>

namespace kavel {

class CivilCalendar {
public:
    // Days since 1970-01-01 of year y, month m (1..12), day d (1..31).
    static std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept;
    // The date z days after 1970-01-01 (before it when negative).
    static void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept;
    static bool IsLeapYear(std::int64_t y) noexcept;
    // Days in month m (1..12) of year y.
    static unsigned DaysInMonth(std::int64_t y, unsigned m) noexcept;
};

} // namespace kavel
