/*
 * Appends length-prefixed records through a write buffer, then serves them back by random index or
 * in order. AddItem notes the file offset of a record at each interval boundary, and At starts a
 * Reader at the nearest noted offset and skips forward. The first read calls EnsureWriteClosed,
 * which flushes the buffer, so a Reader sees complete records in the file. The write position and
 * buffer are mutable because this flush happens inside const reads.
 */
#include "core/Features/Diff/DiskBackedStringList.h"

#include <cstring>

#include "core/Common/Base/Errors.h"
#include "core/Features/Diff/DiffSpillFile.h"

namespace kavel {

// Sequential reads from a file offset through one buffer.
class DiskBackedStringList::Reader {
public:
    // Keeps a reference to path, so a Reader must not outlive the list that owns the string.
    Reader(int fd, const std::string& path, std::uint64_t offset) : m_fd(fd), m_path(path), m_offset(offset) {}

    // The next record's text; EndOfStreamError when the file ends inside or before it.
    std::string Next() {
        std::uint8_t length[4];
        Read(length, 4);
        const std::int32_t size = static_cast<std::int32_t>(static_cast<std::uint32_t>(length[0]) |
                                                            (static_cast<std::uint32_t>(length[1]) << 8) |
                                                            (static_cast<std::uint32_t>(length[2]) << 16) |
                                                            (static_cast<std::uint32_t>(length[3]) << 24));
        // A negative length would turn into a huge size_t in the allocation below, so it is
        // rejected first.
        if (size < 0) throw InvalidOperationError("Corrupt diff list spool.");
        std::string text(static_cast<std::size_t>(size), '\0');
        if (size > 0) Read(text.data(), text.size());
        return text;
    }

private:
    void Read(void* out, std::size_t size) {
        auto* target = static_cast<char*>(out);
        while (size > 0) {
            // A request may span several refills: what is left in the buffer is copied first, and
            // m_offset already points past the buffered bytes.
            if (m_pos == m_end) {
                if (m_buffer.empty()) m_buffer.resize(64 * 1024);
                m_end = posix::PreadFull(m_fd, m_buffer.data(), m_buffer.size(), m_offset, m_path);
                m_offset += m_end;
                m_pos = 0;
                if (m_end == 0) throw EndOfStreamError();
            }
            const std::size_t take = std::min(size, m_end - m_pos);
            std::memcpy(target, m_buffer.data() + m_pos, take);
            m_pos += take;
            target += take;
            size -= take;
        }
    }

    int m_fd;
    const std::string& m_path;
    std::uint64_t m_offset;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

std::unique_ptr<DiskBackedStringList> DiskBackedStringList::CreateTemp() {
    return std::make_unique<DiskBackedStringList>(DiffSpillFile::NewTempPath("kavel-diff-list-", ".bin"),
                                                  kDefaultIndexInterval);
}

DiskBackedStringList::DiskBackedStringList(std::string path, std::size_t indexInterval)
    : m_path(std::move(path)), m_interval(indexInterval == 0 ? kDefaultIndexInterval : indexInterval) {
    // Uses m_path, since the parameter has been moved from by now.
    m_fd = DiffSpillFile::CreateExclusive(m_path);
    m_writeBuffer.reserve(kBufferSize);
    m_offsets.reserve(1024);
}

DiskBackedStringList::~DiskBackedStringList() { Dispose(); }

void DiskBackedStringList::FlushBuffer() const {
    if (m_writeBuffer.empty()) return;
    // Position and buffer change only after the write returns, so an exception leaves both as they
    // were.
    posix::PwriteAll(m_fd.Get(), m_writeBuffer.data(), m_writeBuffer.size(), m_writePosition, m_path);
    m_writePosition += m_writeBuffer.size();
    m_writeBuffer.clear();
}

void DiskBackedStringList::AddItem(std::string_view text) {
    if (m_writeClosed || m_disposed) throw ObjectDisposedError("DiskBackedStringList");
    // Counts bytes still in the buffer as well as those written. After a first record "ab" (4 + 2
    // bytes) the next one starts at 6, flushed or not.
    if (m_count % m_interval == 0) m_offsets.push_back(m_writePosition + m_writeBuffer.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    const char length[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                            static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
    if (m_writeBuffer.size() + 4 + text.size() > kBufferSize) FlushBuffer();
    m_writeBuffer.insert(m_writeBuffer.end(), length, length + 4);
    // An oversized text bypasses the buffer. Its length prefix must be flushed first so that it
    // lands directly before the text.
    if (text.size() > kBufferSize) {
        FlushBuffer();
        posix::PwriteAll(m_fd.Get(), text.data(), text.size(), m_writePosition, m_path);
        m_writePosition += text.size();
    } else {
        m_writeBuffer.insert(m_writeBuffer.end(), text.begin(), text.end());
    }
    ++m_count;
}

void DiskBackedStringList::EnsureWriteClosed() const {
    if (m_writeClosed) return;
    m_writeClosed = true;
    if (m_disposed) return;
    FlushBuffer();
    m_writeBuffer.clear();
    m_writeBuffer.shrink_to_fit();
}

std::string DiskBackedStringList::At(std::size_t index) const {
    if (index >= m_count) throw ArgumentOutOfRangeError("index");
    if (m_disposed) throw ObjectDisposedError("DiskBackedStringList");
    EnsureWriteClosed();
    // With interval 1024, index 2500 falls in block 2: reading starts at record 2048, skips 452
    // records and returns the next.
    const std::size_t block = index / m_interval;
    Reader reader(m_fd.Get(), m_path, m_offsets[block]);
    try {
        for (std::size_t at = block * m_interval; at < index; ++at) reader.Next();
        return reader.Next();
    } catch (const EndOfStreamError&) {
        throw InvalidOperationError("Corrupt diff list spool.");
    }
}

void DiskBackedStringList::ForEach(const std::function<bool(const std::string&)>& visit) const {
    if (m_disposed) throw ObjectDisposedError("DiskBackedStringList");
    EnsureWriteClosed();
    Reader reader(m_fd.Get(), m_path, 0);
    for (std::size_t i = 0; i < m_count; ++i) {
        if (!visit(reader.Next())) return;
    }
}

void DiskBackedStringList::Dispose() noexcept {
    if (m_disposed) return;
    // Set before the clean-up so that a second call, such as the destructor's after an explicit
    // Dispose, returns at once. Text still buffered is dropped unwritten.
    m_disposed = true;
    m_writeClosed = true;
    m_fd.Reset();
    try {
        posix::RemoveFile(m_path);
    } catch (...) {
        // noexcept clean-up: a scratch file that stays is never read again
    }
}

} // namespace kavel
