// The one conversion of a time to its date and time of day: the year 1, the days before it, the
// Unix epoch, the last tick of the year 9999 and both ends of the tick range (no overflow).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>

#include "core/Common/Text/CivilCalendar.h"

namespace kavel::test {
namespace {

TEST(CivilCalendarTest, FromTicksGivesTheDateAndTimeOfDayOfEveryTick) {
    struct Case {
        std::int64_t ticks;
        CivilDateTime expected;
    };
    const Case cases[] = {
        {0, {1, 1, 1, 0, 0, 0, 0}},
        {-1, {0, 12, 31, 23, 59, 59, 9999999}},
        {621355968000000000LL, {1970, 1, 1, 0, 0, 0, 0}},
        {639182807991234567LL, {2026, 6, 28, 21, 59, 59, 1234567}},
        {3155378975999999999LL, {9999, 12, 31, 23, 59, 59, 9999999}},
        {std::numeric_limits<std::int64_t>::max(), {29228, 9, 14, 2, 48, 5, 4775807}},
        {std::numeric_limits<std::int64_t>::min(), {-29227, 4, 19, 21, 11, 54, 5224192}},
    };
    for (const auto& c : cases) {
        const CivilDateTime t = CivilCalendar::FromTicks(c.ticks);
        const auto fields = [](const CivilDateTime& v) {
            return std::tuple{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fraction};
        };
        EXPECT_EQ(fields(t), fields(c.expected)) << c.ticks;
    }
}

TEST(CivilCalendarTest, FromUnixSecondsCountsBackBefore1970AndKeepsTheSubSecondTicks) {
    const CivilDateTime t = CivilCalendar::FromUnixSeconds(-1, 42);
    EXPECT_EQ(std::tuple(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fraction),
              std::tuple(std::int64_t{1969}, 12u, 31u, 23u, 59u, 59u, std::int64_t{42}));
    const CivilDateTime leap = CivilCalendar::FromUnixSeconds(951782400, 0);  // 2000-02-29
    EXPECT_EQ(std::tuple(leap.Year, leap.Month, leap.Day), std::tuple(std::int64_t{2000}, 2u, 29u));
    const CivilDateTime last = CivilCalendar::FromUnixSeconds(std::numeric_limits<std::int64_t>::min(), 0);
    EXPECT_LT(last.Year, 0);
    EXPECT_LE(last.Hour, 23u);
}

} // namespace
} // namespace kavel::test
