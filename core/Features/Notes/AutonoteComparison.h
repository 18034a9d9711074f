#pragma once
// What a generated note block says of two snapshots of one space: the older state (secondary)
// compared with the newer one (primary), its counts and the paths of each kind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavel {

struct AutonoteComparison {
    // One listed path of a kind; sizes only in the detail format (nothing for folders and links).
    struct ListedPath {
        std::string Path;
        std::optional<std::int64_t> OldSize;
        std::optional<std::int64_t> NewSize;
    };

    std::string Space;
    std::string PrimaryId;
    std::string SecondaryId;
    std::int64_t Added = 0;
    std::int64_t Removed = 0;
    std::int64_t Changed = 0;
    std::int64_t Unchanged = 0;
    std::vector<ListedPath> AddedPaths;
    std::vector<ListedPath> RemovedPaths;
    std::vector<ListedPath> ChangedPaths;
    bool Truncated = false;  // the diff stopped listing at its list limit
    std::int32_t ListLimit = 0;
};

} // namespace kavel
