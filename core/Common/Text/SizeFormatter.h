#pragma once
// Byte counts as short human text ("512 B", "1.5 GiB"). Numbers always use '.' as the decimal
// point, whatever the locale. Thread-safe.

#include <cstdint>
#include <string>

namespace kavel {

class SizeFormatter {
public:
    struct ScaledRange {
        std::string Unit;  // "TiB", "GiB", "MiB", "KiB" or "B"
        double Done = 0;
        double Total = 0;
    };

    // Below 1,024: "<n> B". Otherwise n divided by the largest unit (KiB, MiB, GiB, TiB) whose
    // size |n| reaches, with exactly one decimal (halves away from zero), a space and the unit:
    // 1,536 -> "1.5 KiB", 1,048,575 -> "1024.0 KiB", -2,048 -> "-2.0 KiB", 2^50 -> "1024.0 TiB".
    static std::string FormatBytes(std::int64_t bytes);
    // The unit chosen by |total| (as FormatBytes), and done and total in that unit.
    static ScaledRange ScaleBytesRange(std::int64_t done, std::int64_t total);
    // value with the pattern "0.0": at least one integer digit, exactly one decimal, halves away
    // from zero (on the value's 15 significant digits), '.' as the decimal point.
    static std::string FormatOneDecimal(double value);
};

} // namespace kavel
