#pragma once
// A spill file of a garbage collection run written through a buffer (GcSpillFormat.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Gc/GcSpillFolder.h"

namespace kavel {

// A file written through a private buffer (allocated on first write). Throws per the POSIX layer.
class GcFileWriter {
public:
    enum class Mode { Truncate, Append };
    // The file name in folder, made where missing.
    GcFileWriter(const GcSpillFolder& folder, const std::string& name, Mode mode, std::size_t bufferSize);
    GcFileWriter(const GcFileWriter&) = delete;
    GcFileWriter& operator=(const GcFileWriter&) = delete;
    ~GcFileWriter();  // closes without throwing; unflushed bytes are lost

    void Write(const void* data, std::size_t size);
    void WriteInt32(std::int32_t value);
    void WriteInt64(std::int64_t value);
    void Flush();
    // Flushes and closes; later writes throw.
    void Close();
    const std::string& Path() const noexcept { return m_path; }
    std::uint64_t BytesWritten() const noexcept { return m_written; }

private:
    std::string m_path;
    posix::UniqueFd m_fd;
    std::unique_ptr<char[]> m_buffer;  // allocated on first write, never zero-filled
    std::size_t m_bufferSize;
    std::size_t m_used = 0;
    std::uint64_t m_written = 0;
};

} // namespace kavel
