#include "core/Features/Diff/DiffSpillFile.h"

namespace kavel {

std::string DiffSpillFile::NewTempPath(std::string_view prefix, std::string_view extension) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto guid = posix::NewUuidV7();
    std::string name(prefix);
    for (const std::uint8_t byte : guid) {
        name += kHex[byte >> 4];
        name += kHex[byte & 0x0F];
    }
    name += extension;
    std::string folder = posix::TempDirectory();
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    return folder + "/" + name;
}

posix::UniqueFd DiffSpillFile::CreateExclusive(const std::string& path) {
    return posix::OpenFile(path, posix::OpenMode::CreateNew, 0600, posix::FollowLinks::No);
}

} // namespace kavel
