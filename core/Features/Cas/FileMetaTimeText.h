#pragma once
// The text form of last-write times in the file-metadata cache (stored on disk):
// "yyyy-MM-ddTHH:mm:ss.fffffffZ", UTC, seven fraction digits, for example 2024-05-01T12:34:56.1234567Z.
// Times are .NET ticks: 100 ns intervals since 0001-01-01T00:00:00 UTC.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavel {

class FileMetaTimeText {
public:
    static constexpr std::int64_t kMaxTicks = 3155378975999999999LL;   // 9999-12-31T23:59:59.9999999
    static constexpr std::int64_t kUnixEpochTicks = 621355968000000000LL;

    static bool IsValidTicks(std::int64_t ticks) noexcept { return ticks >= 0 && ticks <= kMaxTicks; }

    // The stored text of a valid tick count (out-of-range values are clamped into range).
    static std::string Format(std::int64_t ticks);

    // Parses a date-time text: "yyyy-MM-dd", optionally followed by 'T' or ' ' and "HH:mm", ":ss"
    // and a fraction of any length (ticks beyond seven digits are cut), then optionally 'Z' or an
    // offset "+HH:mm" / "-HH:mm" / "+HHmm" / "+HH". Texts without a zone are UTC; offsets are
    // converted to UTC. A blank or unparsable text, or one outside the range of times, gives
    // 1970-01-01T00:00:00Z.
    static std::int64_t ParseFallback(std::string_view text);
};

} // namespace kavel
