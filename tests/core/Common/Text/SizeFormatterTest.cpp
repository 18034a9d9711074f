/*
 * Checks how byte counts and decimals become text with one decimal and a point, in steps of 1024
 * up to TiB. It also checks that a done and total pair shares one unit, and that the system
 * reports some available memory.
 */
#include "core/Common/Text/SizeFormatter.h"

#include <gtest/gtest.h>

#include <clocale>

#include "core/Common/Threads/KavelOsMemory.h"

namespace kavel {
namespace {

TEST(SizeFormatterTest, FormatBytes) {
    // The unit is chosen before rounding, so 1048575 stays in KiB and shows as 1024.0. TiB is the
    // last unit, so larger values keep growing in it.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {-1023, "-1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1280, "1.3 KiB"},  // 1.25: halves away from zero
        {1126, "1.1 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {-2048, "-2.0 KiB"},
        {-1280, "-1.3 KiB"},
        {1610612736, "1.5 GiB"},
        {1LL << 40, "1.0 TiB"},
        {1LL << 50, "1024.0 TiB"},
        {std::numeric_limits<std::int64_t>::max(), "8388608.0 TiB"},
        {std::numeric_limits<std::int64_t>::min(), "-8388608.0 TiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeFormatter::FormatBytes(bytes), text) << bytes;
}

TEST(SizeFormatterTest, DecimalPointIgnoresTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // A later setlocale call may overwrite the returned string, so it is copied first.
    const std::string saved = previous ? previous : "C";
    // German writes a decimal comma. Where that locale is not installed, the checks run under
    // C.UTF-8.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "C.UTF-8");
    EXPECT_EQ(SizeFormatter::FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(SizeFormatter::FormatOneDecimal(0.05), "0.1");
    // The locale belongs to the whole process, so later tests need it put back.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(SizeFormatterTest, FormatOneDecimalAndScaledRange) {
    // 0.25 is an exact tie and goes up to 0.3. The double for 9.95 lies slightly below it, yet
    // 10.0 is expected.
    const std::pair<double, const char*> cases[] = {
        {0, "0.0"}, {0.04, "0.0"}, {0.05, "0.1"}, {9.95, "10.0"}, {99.99, "100.0"}, {123.456, "123.5"}, {-0.5, "-0.5"},
        {1e-9, "0.0"}, {2.5, "2.5"}, {0.25, "0.3"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(SizeFormatter::FormatOneDecimal(value), text) << value;

    // The total picks the unit: 2048 gives KiB, so 512 becomes 0.5.
    auto r = SizeFormatter::ScaleBytesRange(512, 2048);
    EXPECT_EQ(r.Unit, "KiB");
    EXPECT_DOUBLE_EQ(r.Done, 0.5);
    EXPECT_DOUBLE_EQ(r.Total, 2.0);
    r = SizeFormatter::ScaleBytesRange(10, 0);
    EXPECT_EQ(r.Unit, "B");
    EXPECT_DOUBLE_EQ(r.Done, 10);
    EXPECT_DOUBLE_EQ(r.Total, 0);
    EXPECT_EQ(SizeFormatter::ScaleBytesRange(1, 3LL << 30).Unit, "GiB");
}

TEST(KavelOsMemoryTest, ReportsAvailableMemory) {
    EXPECT_GT(KavelOsMemory::TryGetAvailableMemoryBytesBestEffort(), 0);
}

} // namespace
} // namespace kavel
