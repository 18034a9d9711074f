#pragma once
// Snapshot ids: 56 characters, "yyyyMMddTHHmmssfffZ" (the UTC creation instant to the
// millisecond), "_", and a version-7 UUID of the same millisecond in lower-case hyphenated form:
//
//   20250131T235959123Z_0194be2b-b6db-7xxx-yxxx-xxxxxxxxxxxx
//
// Ids of one key strictly increase in their millisecond within a process, even when several are
// drawn in one millisecond or the clock steps back, so ids of one space sort as text in the order
// they were made. Thread-safe: the process-wide map from key to last issued millisecond is updated
// by compare-and-set.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavel {

class KavelSnapshotIdGenerator {
public:
    static constexpr std::size_t kIdLength = 56;
    static constexpr std::size_t kTimestampLength = 19;
    // The key of restore's scratch-folder ids.
    static constexpr const char* kGlobalKey = "<global>";

    // A new id for a workspace's space. The key is "<absolute root>|<space>"; on its first use in
    // the process it is seeded from the largest id manifest.db records for the space (its rows,
    // pending ones included, and its tombstones, read through their indexes), or, when the
    // database is missing, unreadable or holds no row of the space, from the names of the space's
    // snapshot folders; so the id is later than every snapshot already there. Where the machine
    // ran out of memory or descriptors while reading them, that failure is raised (a
    // ResourceExhaustedError naming what was read) instead of an id the clock alone would give.
    // Blank arguments: ArgumentError "workspaceRoot must not be null or empty." / "spaceName must
    // not be null or empty." naming the argument.
    static std::string CreateForWorkspace(std::string_view workspaceRoot, std::string_view spaceName);
    // A new id for an arbitrary key; seed runs first (when given), before the key's last value is read.
    static std::string CreateForKey(std::string_view key, const std::function<void()>& seed = {});
    // The millisecond to issue after last: the current time when later, else waits (yielding, at
    // most about one second) for the clock to pass last, then runs on from last by the real time
    // that passed.
    static std::int64_t GetNextUnixMilliseconds(std::int64_t last);
    // The UTC instant (Unix milliseconds) in the first 19 characters of text, parsed exactly as
    // "yyyyMMdd'T'HHmmssfff'Z'" with a real date and time; nothing otherwise. Never throws.
    static std::optional<std::int64_t> TryParseTimestampMilliseconds(std::string_view text) noexcept;

    // "yyyyMMddTHHmmssfffZ" of a Unix-millisecond instant (years 1 to 9999).
    static std::string FormatTimestamp(std::int64_t unixMilliseconds);
    // The lower-case hyphenated form (8-4-4-4-12) of a UUID.
    static std::string FormatUuid(const std::array<std::uint8_t, 16>& uuid);
};

} // namespace kavel
