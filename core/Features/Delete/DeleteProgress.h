#pragma once
// One progress report of a snapshot deletion. Stages arrive in the order 0, 2, 1, 3.

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

struct DeleteProgress {
    // 0 start, 2 staging the snapshot folder to the trash, 1 deleting the manifest entry, 3 done.
    std::int32_t Stage = 0;
    // The snapshot folder with stage 2, the manifest database with stage 1, nothing otherwise.
    std::optional<std::string> Path;
    bool operator==(const DeleteProgress&) const = default;
};

} // namespace kavel
