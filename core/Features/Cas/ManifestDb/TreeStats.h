#pragma once
// Totals under a stored tree: file entries, directory entries (the tree itself not counted),
// symbolic-link entries and the sum of the file lengths. No overflow checks.

#include <cstdint>
#include <string>

namespace kavel {

struct TreeStats {
    std::int64_t Files = 0;
    std::int64_t Dirs = 0;
    std::int64_t Symlinks = 0;
    std::int64_t Bytes = 0;

    TreeStats Add(const TreeStats& other) const noexcept {
        return {Files + other.Files, Dirs + other.Dirs, Symlinks + other.Symlinks, Bytes + other.Bytes};
    }
    TreeStats Sub(const TreeStats& other) const noexcept {
        return {Files - other.Files, Dirs - other.Dirs, Symlinks - other.Symlinks, Bytes - other.Bytes};
    }
    bool operator==(const TreeStats&) const = default;

    // "TreeStats { Files = 1, Dirs = 2, Symlinks = 0, Bytes = 3 }"
    std::string ToString() const {
        return "TreeStats { Files = " + std::to_string(Files) + ", Dirs = " + std::to_string(Dirs) +
               ", Symlinks = " + std::to_string(Symlinks) + ", Bytes = " + std::to_string(Bytes) + " }";
    }
};

} // namespace kavel
