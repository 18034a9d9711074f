#pragma once
// One chunk file of the chunk store as garbage collection sees it.

#include <cstdint>
#include <string>

namespace kavel {

struct GcCasEntry {
    std::string ObjectId;    // the file name without ".zst": the chunk id
    std::string FilePath;    // full path of the chunk file
    std::int64_t SizeBytes = 0;
    bool operator==(const GcCasEntry&) const = default;
};

} // namespace kavel
