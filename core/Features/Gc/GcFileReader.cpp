/*
 * Serves sequential reads and skips from one buffer, where m_pos to m_end marks the unread bytes.
 * Fill overwrites the buffer, so both loops call it only once those two meet.
 */
#include "core/Features/Gc/GcFileReader.h"

#include <algorithm>
#include <cstring>

namespace kavel {

GcFileReader::GcFileReader(const GcSpillFolder& folder, const std::string& name, std::size_t bufferSize)
    : m_path(folder.PathOf(name)), m_buffer(std::make_unique_for_overwrite<char[]>(bufferSize)),
      m_bufferSize(bufferSize) {
    m_fd = folder.OpenFile(name, posix::OpenMode::Read);
}

bool GcFileReader::Fill() {
    m_pos = 0;
    m_end = posix::ReadSome(m_fd.Get(), m_buffer.get(), m_bufferSize, m_path);
    return m_end > 0;
}

std::size_t GcFileReader::Read(void* data, std::size_t size) {
    char* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // With an 8-byte buffer, a 10-byte read copies 8 bytes, refills and copies 2. An empty
        // refill ends the loop with a short count.
        if (m_pos == m_end && !Fill()) break;
        const std::size_t n = std::min(size - done, m_end - m_pos);
        std::memcpy(out + done, m_buffer.get() + m_pos, n);
        m_pos += n;
        done += n;
    }
    return done;
}

// Reads through the skipped bytes instead of seeking, so the result counts bytes really present.
std::uint64_t GcFileReader::Skip(std::uint64_t size) {
    std::uint64_t done = 0;
    while (done < size) {
        if (m_pos == m_end && !Fill()) break;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, m_end - m_pos));
        m_pos += n;
        done += n;
    }
    return done;
}

} // namespace kavel
