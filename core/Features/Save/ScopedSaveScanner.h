#pragma once
// The saving half of a scoped save. For one chosen folder it runs the whole save machinery over
// that folder alone (its contents, chunk lists and trees go to the caller's snapshot writer) and
// returns the folder's new tree hash with its totals; for one chosen file or link it processes just
// that entry and returns what a tree entry for it needs. Grafting the results onto a base snapshot,
// completing the writer and cleaning up created chunks are the caller's business: the ids of the
// chunk files a scan creates are reported through the chunk-created callback.
//
// Keeps no state between calls; the calls of one scoped save run one after the other.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/WorkingFolder/WorkingFolderEntry.h"
#include "core/Features/Save/SaveProgress.h"

namespace kavel {

class IFileMetaCache;
class IChunkStore;
class IHashCalculator;
class ManifestDbSnapshotWriter;

class ScopedSaveScanner {
public:
    struct DirScanResult {
        std::string LogicalDirPath;
        std::string TreeHash;
        std::int64_t TotalFiles = 0;
        std::int64_t TotalDirs = 0;  // the folder itself and every folder below it
        std::int64_t TotalSymlinks = 0;
        std::int64_t TotalBytes = 0;
        bool operator==(const DirScanResult&) const = default;
    };

    struct SingleEntryScanResult {
        std::string LogicalPath;
        WorkingFolderEntryKind Kind = WorkingFolderEntryKind::RegularFile;
        std::optional<std::string> ContentHash;  // files only
        std::int64_t Bytes = 0;
        std::int64_t LastWriteUtcTicks = 0;
        std::optional<std::string> LinkKind;    // "file", "directory" or "unknown"; links only
        std::optional<std::string> LinkTarget;  // links only; empty text when the link has none
        bool operator==(const SingleEntryScanResult&) const = default;
    };

    using SkippedLineSink = std::function<void(const std::string&)>;
    using ChunkCreatedCallback = std::function<void(const std::string&)>;

    // Borrowed collaborators. ArgumentNullError "fileMetaCache" / "chunkStore" / "hashCalculator".
    ScopedSaveScanner(IFileMetaCache* fileMetaCache, IChunkStore* chunkStore, const IHashCalculator* hashCalculator);

    // chosenDir and chosenFile are workspace-relative paths whose '\' is a name character, as in the
    // working folder's own names (the caller reads a typed '\' first, TypedSnapshotPaths); they are
    // checked and normalised as ScopedLogicalPath::Normalize does otherwise.

    // Saves the folder chosenDir of workspaceRoot. Errors: ArgumentNullError "workspaceRoot" /
    // "manifestWriter"; the normaliser's errors; InvalidOperationError "Scoped directory path must
    // not be empty."; DirectoryNotFoundError "Directory not found: '<path>' (physical='<full
    // path>')"; the pipeline's errors unchanged; InvalidOperationError "Failed to finalize tree hash
    // for directory '<path>'.". zstdLevel is not used.
    DirScanResult ScanDirectory(const std::string& workspaceRoot, const std::string& chosenDir,
                                ManifestDbSnapshotWriter* manifestWriter, std::int32_t avgChunkSize,
                                std::int32_t minChunkSize, std::int32_t maxChunkSize, std::int32_t zstdLevel,
                                std::int32_t maxDegreeOfParallelism, const SaveProgressSink& progress,
                                const CancellationToken& token, const SkippedLineSink& skippedLine, bool fullRescan,
                                const ChunkCreatedCallback& chunkCreated);

    // Saves the one file or link chosenFile. A link is described without touching the writer.
    // Errors: as above, FileNotFoundError "File not found: '<path>' (physical='<full path>')",
    // InvalidOperationError "File is ignored by kavelignore: '<path>'", "Scoped file path points to a
    // directory. Use --dir instead: '<path>'", "Scoped file path points to an unsupported entry kind
    // '<kind>': '<path>'", "Failed to obtain content hash for '<path>'.".
    SingleEntryScanResult ScanSingleEntry(const std::string& workspaceRoot, const std::string& chosenFile,
                                          ManifestDbSnapshotWriter* manifestWriter, std::int32_t avgChunkSize,
                                          std::int32_t minChunkSize, std::int32_t maxChunkSize, std::int32_t zstdLevel,
                                          const SaveProgressSink& progress, const CancellationToken& token,
                                          bool fullRescan, const ChunkCreatedCallback& chunkCreated);

private:
    IFileMetaCache* m_fileMetaCache;
    IChunkStore* m_chunkStore;
    const IHashCalculator* m_hashCalculator;
};

} // namespace kavel
