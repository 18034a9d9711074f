/*
 * Maps ids to bucket numbers and bucket numbers to the digits used in file names. GcBucketIndex
 * reads leading digits through HexValue and otherwise hashes the whole id through
 * ForEachUtf16Unit. Neither function keeps state, so an id finds its bucket again only when
 * prefixLength stays the same for the whole run.
 */
#include "core/Features/Gc/GcSpillFormat.h"

#include <cstdio>

namespace kavel {

namespace {

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 code units of UTF-8 text (invalid bytes become U+FFFD), fed to fn one at a time.
template <typename Fn>
void ForEachUtf16Unit(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            fn(static_cast<std::uint16_t>(b));
            ++i;
            continue;
        }
        // Counts the continuation bytes the lead byte calls for; 0x80 to 0xC1 cannot start a
        // sequence and give -1. For C3 A9, extra is 1 and cp goes from 3 to 0xE9.
        int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
        std::uint32_t cp = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : (b & 0x1Fu);
        bool ok = extra > 0;
        if (ok) {
            for (int k = 1; k <= extra; ++k) {
                if (i + k >= text.size()) { ok = false; break; }
                const auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xC0) != 0x80) { ok = false; break; }
                cp = (cp << 6) | (c & 0x3Fu);
            }
        }
        if (!ok) {
            fn(static_cast<std::uint16_t>(0xFFFD));
            // Skips only the bad lead byte, so what follows is decoded afresh: E2 41 yields
            // U+FFFD, then 0x41.
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00.
            cp -= 0x10000;
            fn(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            fn(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            fn(static_cast<std::uint16_t>(cp));
        }
    }
}

} // namespace

std::int32_t GcBucketIndex(std::string_view id, std::int32_t prefixLength) {
    if (static_cast<std::int32_t>(id.size()) >= prefixLength) {
        std::int32_t value = 0;
        bool hex = true;
        for (std::int32_t i = 0; i < prefixLength; ++i) {
            const int digit = HexValue(id[static_cast<std::size_t>(i)]);
            if (digit < 0) {
                hex = false;
                break;
            }
            // With prefixLength 3, "3fA" runs 3, 63, 1018 (0x3FA); letter case does not change the
            // bucket.
            value = value * 16 + digit;
        }
        if (hex) return value;
    }
    std::uint32_t hash = 2166136261u;
    ForEachUtf16Unit(id, [&](std::uint16_t unit) {
        hash ^= unit;
        hash *= 16777619u;
    });
    // Keeps hashed ids in the same range as digit buckets, such as 0 to 255 for length 2. Length 8
    // is separate because shifting 32 bits is undefined.
    const std::uint32_t mask = prefixLength >= 8 ? 0xFFFFFFFFu : ((1u << (4 * prefixLength)) - 1u);
    return static_cast<std::int32_t>(hash & mask);
}

std::string GcFormatBucket(std::int32_t bucket, std::int32_t prefixLength) {
    char text[16];
    if (prefixLength >= 1 && prefixLength <= 4) {
        // Bucket 10 at length 3 becomes "00A".
        std::snprintf(text, sizeof text, "%0*X", prefixLength, static_cast<unsigned>(bucket));
    } else {
        std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(bucket));
    }
    return text;
}

} // namespace kavel
