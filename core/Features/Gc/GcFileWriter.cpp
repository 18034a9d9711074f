/*
 * Collects small writes in one buffer and sends them to the file in call order. The integer
 * writers encode into bytes and go through Write, which decides between buffering and writing
 * directly.
 */
#include "core/Features/Gc/GcFileWriter.h"

#include <cstring>

#include "core/Common/Base/Errors.h"

namespace kavel {

GcFileWriter::GcFileWriter(const GcSpillFolder& folder, const std::string& name, Mode mode, std::size_t bufferSize)
    : m_path(folder.PathOf(name)), m_bufferSize(bufferSize) {
    m_fd = folder.OpenFile(name, mode == Mode::Append ? posix::OpenMode::Append : posix::OpenMode::CreateOrTruncate);
}

GcFileWriter::~GcFileWriter() = default;

void GcFileWriter::Write(const void* data, std::size_t size) {
    if (!m_fd) throw ObjectDisposedError("GcFileWriter");
    if (!m_buffer) m_buffer = std::make_unique_for_overwrite<char[]>(m_bufferSize);
    const char* p = static_cast<const char*>(data);
    m_written += size;
    // A block as large as the buffer bypasses it; the buffered bytes must go out first to keep the
    // order.
    if (size >= m_bufferSize) {
        Flush();
        posix::WriteAll(m_fd.Get(), p, size, m_path);
        return;
    }
    // With 12 of 16 bytes used, a 6-byte write flushes first, then starts at offset 0.
    if (m_used + size > m_bufferSize) Flush();
    std::memcpy(m_buffer.get() + m_used, p, size);
    m_used += size;
}

void GcFileWriter::WriteInt32(std::int32_t value) {
    // Lowest byte first on every host: 258 becomes 2, 1, 0, 0.
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF);
    Write(b, 4);
}

void GcFileWriter::WriteInt64(std::int64_t value) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
    Write(b, 8);
}

void GcFileWriter::Flush() {
    if (m_used == 0 || !m_fd) return;
    posix::WriteAll(m_fd.Get(), m_buffer.get(), m_used, m_path);
    m_used = 0;
}

void GcFileWriter::Close() {
    if (!m_fd) return;
    Flush();
    m_fd.Reset();
    m_buffer.reset();
}

} // namespace kavel
