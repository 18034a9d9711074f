#pragma once
// Materialises one item of a snapshot below a root folder: a folder, a file rebuilt from its chunk
// list or from a stream of chunk ids, or a symbolic link. Stateless apart from the chunk store, so
// one executor serves any number of concurrent calls for different paths.
//
// Containment: a relative path is split on '/' only ('\' is a name character); every segment must
// be a plain name (not empty, ".", "..", no NUL), else InvalidDataError. Every ancestor folder below
// the root is checked with lstat and created when missing; a link or a file standing where a folder
// is expected is refused (never followed). The final item is created with O_NOFOLLOW.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Features/Cas/IChunkStore.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeRows.h"
#include "core/Features/Save/CompactManifestFile.h"
#include "core/Features/Save/ManifestSymlink.h"

namespace kavel {

class ExtractExecutor {
public:
    // Where one file is written: straight to Path, or, with a TempPath (a new name in the same
    // folder), to TempPath, flushed to disk (fdatasync) and then moved to Path without replacing
    // anything there, so that Path never holds part of the file, a power loss included.
    struct FileTarget {
        std::string Path;
        std::string TempPath;
    };
    // Told the byte count of each chunk once it is written.
    using BytesWritten = std::function<void(std::int64_t)>;

    // chunkStore must not be null (ArgumentNullError "chunkStore"). caseSensitive: a written file must
    // be new (an existing item at its path fails the write); otherwise an existing file is truncated.
    ExtractExecutor(std::shared_ptr<IChunkStore> chunkStore, bool caseSensitive);

    // Creates the folder and its missing parents. An empty relative path does nothing.
    void ExecuteOneDirectory(std::string_view relativePath, const std::string& outputRoot) const;
    // Writes the file from its chunk list, one chunk in memory at a time. Every chunk is loaded with
    // its recorded length as a cap and checked against its id (a damaged chunk file fails the write);
    // chunks that do not add up to the file's length fail it too (InvalidDataError).
    void ExecuteOneFile(const CompactManifestFile& file, const std::string& outputRoot,
                        const CancellationToken& token = {}, const BytesWritten& onBytes = {}) const;
    // As ExecuteOneFile, to a target the caller prepared (its folder exists).
    void WriteFile(const CompactManifestFile& file, const FileTarget& target, const CancellationToken& token = {},
                   const BytesWritten& onBytes = {}) const;
    // Writes the file of bytes bytes from chunk rows that another thread pushes into chunks until it
    // closes it; a queue closed with an error fails the write with that error, and so do chunks that
    // do not add up to bytes.
    void ExecuteOneHugeFile(const std::string& relativePath, std::int64_t bytes,
                            BoundedQueue<ManifestContentChunkRow>& chunks, const std::string& outputRoot,
                            const CancellationToken& token = {}, const BytesWritten& onBytes = {}) const;
    void WriteHugeFile(const std::string& relativePath, std::int64_t bytes, BoundedQueue<ManifestContentChunkRow>& chunks,
                       const FileTarget& target, const CancellationToken& token = {},
                       const BytesWritten& onBytes = {}) const;
    // Creates the link; IoError "Cannot create symlink because the path already exists: '<path>'"
    // when anything stands there.
    void ExecuteOneSymlink(const ManifestSymlink& link, const std::string& outputRoot,
                           const CancellationToken& token = {}) const;

    // True when anything occupies the path, a dangling link included; never throws.
    static bool PathLexistsBestEffort(const std::string& path) noexcept;

    // The segments of a relative path; InvalidDataError for a rooted path or a bad segment.
    static std::vector<std::string> SplitRelativePath(std::string_view relativePath);
    // root + "/" + the checked relative path (root itself for an empty path).
    static std::string BuildTargetPath(const std::string& root, std::string_view relativePath);
    // The folders one run has made sure of (created or found as real folders), shared by its
    // workers. A folder is known only once every folder above it is.
    class KnownFolders {
    public:
        bool Contains(const std::string& path) const;
        void Add(std::string path);

    private:
        mutable std::mutex m_mutex;  // guards m_paths
        std::unordered_set<std::string> m_paths;
    };

    // Creates the missing folders of segments[0, count) below root, refusing anything that is not
    // a real folder. With known folders, a run whose folders are checked parent first checks each
    // folder once instead of once per entry below it (a deep chain stays linear).
    static void EnsureFolders(const std::string& root, const std::vector<std::string>& segments, std::size_t count,
                              KnownFolders* known = nullptr);

    // The checked full path of a file below root, its folders created (see EnsureFolders).
    static std::string PrepareFilePath(const std::string& root, std::string_view relativePath,
                                       KnownFolders* known = nullptr);

private:
    class FileSink;
    // Appends one chunk to the file; gives its length.
    std::size_t AppendChunk(FileSink& sink, const std::string& relativePath, const std::string& chunkId,
                     std::int32_t expectedLength, const CancellationToken& token, const BytesWritten& onBytes) const;

    std::shared_ptr<IChunkStore> m_chunkStore;
    bool m_caseSensitive;
    mutable KnownFolders m_knownFolders;
};

} // namespace kavel
