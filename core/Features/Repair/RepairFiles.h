#pragma once
// Small file reads shared by the repair stores. Neither follows a symbolic link standing at path.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavel {

class RepairFiles {
public:
    // The whole file. A missing file: FileNotFoundError (DirectoryNotFoundError for a missing
    // folder); a link at path: IoError.
    static std::vector<std::uint8_t> ReadWholeFile(const std::string& path);
    // The length of the regular file at path; nothing when there is none (or another kind of entry).
    static std::optional<std::int64_t> RegularFileLength(const std::string& path);
};

} // namespace kavel
