#pragma once
// Texts that several commands render the same way: the UTC times of snapshots (history, delete).

#include <cstdint>
#include <string>

namespace kavel::cli {

class CommandRendering {
public:
    // "yyyy-MM-dd HH:mm:ss UTC" and the round-trip form "yyyy-MM-ddTHH:mm:ss.fffffff+00:00" of a
    // time in ticks (100 ns since 0001-01-01 UTC).
    static std::string FormatUtc(std::int64_t ticks);
    static std::string FormatRoundTrip(std::int64_t ticks);
};

} // namespace kavel::cli
