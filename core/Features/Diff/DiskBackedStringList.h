#pragma once
// An append-only list of paths kept in a spool file in the system temporary folder, for the
// unlimited result lists of a diff. The file is "kavel-diff-list-<guid>.bin": records back to back
// from offset 0, no header, each a 4-byte little-endian signed UTF-8 byte length followed by the
// bytes. In memory the list keeps its count and the offset of every 1,024th record, so any item is
// reached by one seek and at most 1,023 skipped records.
//
// Appending ends at the first read (a later AddItem is an ObjectDisposedError). Dispose() or the
// destructor deletes the file; neither throws. Not safe for concurrent use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Diff/IPathSink.h"

namespace kavel {

class DiskBackedStringList final : public IPathSink {
public:
    static constexpr std::size_t kDefaultIndexInterval = 1024;
    static constexpr std::size_t kBufferSize = 1024 * 1024;

    // A new list on a new spool file.
    static std::unique_ptr<DiskBackedStringList> CreateTemp();
    // A new list on a new file at path (created exclusively); interval 0 means 1,024.
    DiskBackedStringList(std::string path, std::size_t indexInterval);
    ~DiskBackedStringList() override;
    DiskBackedStringList(const DiskBackedStringList&) = delete;
    DiskBackedStringList& operator=(const DiskBackedStringList&) = delete;

    std::size_t Count() const override { return m_count; }
    std::string At(std::size_t index) const override;
    void ForEach(const std::function<bool(const std::string&)>& visit) const override;
    void AddItem(std::string_view text) override;

    // Ends appending for good (flushes what is buffered).
    void EnsureWriteClosed() const override;
    // Closes the file and deletes it; errors are ignored. Runs once.
    void Dispose() noexcept;

    const std::string& Path() const noexcept { return m_path; }

private:
    class Reader;
    void FlushBuffer() const;

    std::string m_path;
    std::size_t m_interval;
    mutable posix::UniqueFd m_fd;
    mutable std::vector<char> m_writeBuffer;
    mutable std::uint64_t m_writePosition = 0;  // file offset of the next record
    mutable bool m_writeClosed = false;
    bool m_disposed = false;
    std::size_t m_count = 0;
    std::vector<std::uint64_t> m_offsets;  // offset of record k * interval
};

} // namespace kavel
