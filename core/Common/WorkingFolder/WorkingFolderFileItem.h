#pragma once
// One regular file as handed to the save planner, copied from a RegularFile entry.

#include <cstdint>
#include <string>

namespace kavel {

struct WorkingFolderFileItem {
    std::string LogicalPath;
    std::string PhysicalPath;
    std::int64_t Length = 0;
    std::int64_t LastWriteTimeUtcTicks = 0;  // .NET ticks, UTC
    std::uint64_t Inode = 0;
    std::int64_t ChangeTimeUtcTicks = 0;     // st_ctim as .NET ticks, UTC

    bool operator==(const WorkingFolderFileItem&) const = default;
    std::string ToString() const {
        return "WorkingFolderFileItem { LogicalPath = " + LogicalPath + ", PhysicalPath = " + PhysicalPath +
               ", Length = " + std::to_string(Length) + ", LastWriteTimeUtcTicks = " +
               std::to_string(LastWriteTimeUtcTicks) + " }";
    }
};

} // namespace kavel
