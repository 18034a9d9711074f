#pragma once
// An IReadStream over an open file descriptor.

#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/IReadStream.h"

namespace kavel {

class FileReadStream final : public IReadStream {
public:
    // Opens path for reading (symbolic links followed unless follow is No). Throws per posix::OpenFile.
    static FileReadStream Open(const std::string& path, posix::FollowLinks follow = posix::FollowLinks::Yes);
    // Takes ownership of fd; path is used in error messages.
    FileReadStream(posix::UniqueFd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}

    // Fills the buffer unless the file ends first.
    std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken& token = {}) override;

    int Fd() const noexcept { return m_fd.Get(); }
    const std::string& Path() const noexcept { return m_path; }

private:
    posix::UniqueFd m_fd;
    std::string m_path;
};

} // namespace kavel
