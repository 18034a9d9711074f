/*
 * Reads a file through a descriptor it owns, testing the token once per call, so a cancelled read
 * throws even for an empty buffer.
 */
#include "core/Features/Cas/FileReadStream.h"

namespace kavel {

FileReadStream FileReadStream::Open(const std::string& path, posix::FollowLinks follow) {
    return FileReadStream(posix::OpenFile(path, posix::OpenMode::Read, 0644, follow), path);
}

std::size_t FileReadStream::Read(std::span<std::uint8_t> buffer, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    if (buffer.empty()) return 0;
    return posix::ReadFull(m_fd.Get(), buffer.data(), buffer.size(), m_path);
}

} // namespace kavel
