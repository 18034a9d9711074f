#pragma once
// Small file reads shared by the repair stores. Neither follows a symbolic link standing at path.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"

namespace kavel {

class RepairFiles {
public:
    // The whole file. A missing file: FileNotFoundError (DirectoryNotFoundError for a missing
    // folder); a link at path: IoError; a file longer than maxLength: IoError "File is longer than
    // expected: '<path>' (<length> > <maxLength> bytes)." without reading it.
    static std::vector<std::uint8_t> ReadWholeFile(const std::string& path,
                                                   std::optional<std::int64_t> maxLength = std::nullopt);
    // The same for a file already open for reading (path names it in errors).
    static std::vector<std::uint8_t> ReadWholeFile(const posix::UniqueFd& fd, const std::string& path,
                                                   std::optional<std::int64_t> maxLength = std::nullopt);
    // The length of the regular file at path; nothing when there is none (or another kind of entry).
    static std::optional<std::int64_t> RegularFileLength(const std::string& path);
};

} // namespace kavel
