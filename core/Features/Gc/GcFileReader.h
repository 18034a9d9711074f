#pragma once
// A spill file of a garbage collection run read through a buffer (GcSpillFormat.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Gc/GcSpillFolder.h"

namespace kavel {

// A file read through a private buffer.
class GcFileReader {
public:
    // The file name in folder.
    GcFileReader(const GcSpillFolder& folder, const std::string& name, std::size_t bufferSize);
    // Reads up to size bytes; fewer only at the end of the file.
    std::size_t Read(void* data, std::size_t size);
    // Skips size bytes; returns how many were there.
    std::uint64_t Skip(std::uint64_t size);
    const std::string& Path() const noexcept { return m_path; }

private:
    bool Fill();
    std::string m_path;
    posix::UniqueFd m_fd;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_bufferSize;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

} // namespace kavel
