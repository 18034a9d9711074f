#pragma once
// The key form of a relative path into a snapshot, used by every reader to look paths up.

#include <string>
#include <string_view>

namespace kavel {

// What a '\' in a path means. In paths the user types and in stored paths of snapshots that are
// not case-sensitive (Windows snapshots) it is a separator; in stored paths of case-sensitive
// snapshots (made on Linux) it is an ordinary name character.
enum class BackslashRule {
    Separator,
    NameCharacter,
};

class ManifestDbPath {
public:
    ManifestDbPath() = delete;

    // Steps, in order: '\' -> '/' (only under BackslashRule::Separator); strip leading "./" pairs;
    // strip leading '/'; strip trailing '/'. Nothing else changes: white space (a name may begin or
    // end with a space, or be only white space), ".." segments, inner "./" and doubled inner
    // slashes stay.
    static std::string NormalizeRelPath(std::string_view path, BackslashRule rule = BackslashRule::Separator);

    // The rule for stored paths of a snapshot with the given case flag.
    static constexpr BackslashRule StoredPathRule(bool caseSensitive) noexcept {
        return caseSensitive ? BackslashRule::NameCharacter : BackslashRule::Separator;
    }
};

} // namespace kavel
