/*
 * Reads whole files through one descriptor and measures regular files without opening them. The
 * path overload opens the file and hands over to the descriptor overload, where the length limit
 * is applied.
 */
#include "core/Features/Repair/RepairFiles.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"

namespace kavel {

std::vector<std::uint8_t> RepairFiles::ReadWholeFile(const std::string& path, std::optional<std::int64_t> maxLength) {
    return ReadWholeFile(posix::OpenFile(path, posix::OpenMode::Read, 0644, posix::FollowLinks::No), path, maxLength);
}

std::vector<std::uint8_t> RepairFiles::ReadWholeFile(const posix::UniqueFd& fd, const std::string& path,
                                                     std::optional<std::int64_t> maxLength) {
    const auto size = posix::Fstat(fd.Get(), path).size;
    // A file of exactly maxLength bytes passes.
    if (maxLength && static_cast<std::int64_t>(size) > *maxLength) {
        throw IoError("File is longer than expected: '" + path + "' (" + std::to_string(size) + " > " +
                      std::to_string(*maxLength) + " bytes).");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // Cuts the buffer to the bytes really read: if a file measured at 100 bytes yields only 60,
    // the result has 60, with no zero padding.
    bytes.resize(posix::ReadFull(fd.Get(), bytes.data(), bytes.size(), path));
    return bytes;
}

std::optional<std::int64_t> RepairFiles::RegularFileLength(const std::string& path) {
    auto status = posix::Lstat(path);
    if (!status || status->kind != posix::FileKind::Regular) return std::nullopt;
    return static_cast<std::int64_t>(status->size);
}

} // namespace kavel
