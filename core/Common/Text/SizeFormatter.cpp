/*
 * Turns byte counts into short text in binary units. UnitFor picks the unit from the magnitude;
 * FormatBytes and ScaleBytesRange divide by it, and FormatOneDecimal rounds on decimal digits held
 * as text, so neither the locale nor binary fractions affect the result.
 */
#include "core/Common/Text/SizeFormatter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kavel {

namespace {

struct Unit {
    const char* label;
    // The unit is 2^shift bytes; 0 means plain bytes, which FormatBytes prints without a decimal.
    int shift;
};

Unit UnitFor(std::int64_t bytes) {
    // |n| without overflow for the most negative value
    const std::uint64_t magnitude = bytes < 0 ? ~static_cast<std::uint64_t>(bytes) + 1 : static_cast<std::uint64_t>(bytes);
    if (magnitude >= (1ULL << 40)) return {"TiB", 40};
    if (magnitude >= (1ULL << 30)) return {"GiB", 30};
    if (magnitude >= (1ULL << 20)) return {"MiB", 20};
    if (magnitude >= (1ULL << 10)) return {"KiB", 10};
    return {"B", 0};
}

} // namespace

std::string SizeFormatter::FormatOneDecimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-\xE2\x88\x9E" : "\xE2\x88\x9E";
    // 15 significant digits, as .NET formats doubles with custom patterns: d.dddddddddddddde+XX
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.14e", std::fabs(value));
    std::string digits;
    const char* p = buffer;
    for (; *p && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') digits.push_back(*p);  // whatever decimal point the C locale uses
    }
    // p stands on the 'e', so atoi reads a signed exponent such as "+03" or "-02".
    const int exponent = std::atoi(p + 1);
    // Integer and fraction digits of the 15-digit value.
    std::string integer, fraction;
    if (exponent >= 0) {
        const auto intCount = static_cast<std::size_t>(exponent) + 1;
        if (intCount >= digits.size()) {
            integer = digits + std::string(intCount - digits.size(), '0');
        } else {
            integer = digits.substr(0, intCount);
            fraction = digits.substr(intCount);
        }
    } else {
        integer = "0";
        // 0.05 has exponent -2, so one zero goes before its digits and the fraction starts "05".
        fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    // Keep one decimal; round half away from zero on the next digit.
    std::string kept = integer + (fraction.empty() ? '0' : fraction[0]);
    const char next = fraction.size() > 1 ? fraction[1] : '0';
    if (next >= '5') {
        // The carry runs left over nines: 9.96 keeps "99", the next digit 6 turns it into "00",
        // and the inserted 1 gives "100", printed as "10.0".
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
        if (i < 0) kept.insert(kept.begin(), '1');
        else ++kept[static_cast<std::size_t>(i)];
    }
    std::string out = kept.substr(0, kept.size() - 1);
    const std::size_t firstNonZero = out.find_first_not_of('0');
    out = firstNonZero == std::string::npos ? "0" : out.substr(firstNonZero);
    out += '.';
    out += kept.back();
    // Tested after rounding, so -0.04 prints "0.0" and not "-0.0".
    const bool isZero = kept.find_first_not_of('0') == std::string::npos;
    if (value < 0 && !isZero) out.insert(out.begin(), '-');
    return out;
}

std::string SizeFormatter::FormatBytes(std::int64_t bytes) {
    const Unit unit = UnitFor(bytes);
    if (unit.shift == 0) return std::to_string(bytes) + " B";
    const double scaled = static_cast<double>(bytes) / static_cast<double>(1ULL << unit.shift);
    return FormatOneDecimal(scaled) + " " + unit.label;
}

SizeFormatter::ScaledRange SizeFormatter::ScaleBytesRange(std::int64_t done, std::int64_t total) {
    // The unit follows total alone, so done may come out below 1 or above 1024.
    const Unit unit = UnitFor(total);
    const double divisor = static_cast<double>(1ULL << unit.shift);
    return ScaledRange{unit.label, static_cast<double>(done) / divisor, static_cast<double>(total) / divisor};
}

} // namespace kavel
