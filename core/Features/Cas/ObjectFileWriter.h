#pragma once
// Durable placement of immutable object files (chunks, tree objects) and the batched flush of the
// folders that received new entries.
//
// An object is written to a temporary name next to its final path (created with O_EXCL, mode
// 0644), flushed with fsync, closed and then moved into place. A crash at any moment therefore
// leaves either no file under the final name or the complete object. The folder entries (the new
// name, and any fan-out folders created for it) become durable when SyncCreatedEntries() runs, which
// a caller does once before it records anything that depends on the objects (one fsync per touched
// folder per batch instead of one per object).

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kavel {

class ObjectFileWriter {
public:
    enum class Placement { NoReplace, Replace };
    enum class Outcome { Created, AlreadyPresent };

    // Writes one object. writeContent receives the open temporary file (fd) and its path and writes
    // the whole object. With Placement::NoReplace an existing final file is kept and the result is
    // AlreadyPresent; with Replace an existing file is replaced. Missing folders are created. On any
    // failure the temporary file is removed and the error propagates. Thread-safe.
    Outcome Write(const std::string& finalPath, std::string_view tempMarker,
                  const std::function<void(int fd, const std::string& tempPath)>& writeContent, Placement placement);

    // fsyncs, in one pass, every folder in which Write created an entry (a file or a folder) since the
    // last successful call. On failure the folders not yet flushed stay recorded and the error
    // propagates. Thread-safe.
    void SyncCreatedEntries();

    // Folders waiting for SyncCreatedEntries (for tests and diagnostics).
    std::set<std::string> PendingFolders() const;

    // finalPath + marker + 32 lower-case hexadecimal random digits.
    static std::string NewTempPath(const std::string& finalPath, std::string_view marker);
    // The folder part of path ("." when it has none).
    static std::string ParentOf(const std::string& path);

private:
    void EnsureDirectory(const std::string& path);
    void RecordCreatedEntryIn(const std::string& folder);

    mutable std::mutex m_mutex;            // guards m_pendingFolders
    std::set<std::string> m_pendingFolders;
};

} // namespace kavel
