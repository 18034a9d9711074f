/*
 * Saves one chosen folder, file or link of a workspace and hands back what the caller needs to
 * graft it onto a base tree. Both scans normalise the chosen path, load the ignore rules and check
 * what is on disk before they build a planner and an executor. A folder then runs through the
 * pipeline with a tree builder, which yields its tree hash. A single file goes straight through
 * planner and executor, and a link is only described. The presence index and the validated-chunk
 * set exist only for a full rescan and last for one call.
 */
#include "core/Features/Save/ScopedSaveScanner.h"

#include <mutex>
#include <unordered_set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/WorkingFolder/ScopedWorkingFolderFileSource.h"
#include "core/Common/WorkingFolder/WorkingFolderFileSource.h"
#include "core/Common/Workspace/KavelIgnoreConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/ScopedLogicalPath.h"
#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/FileSystemCasChunkPresence.h"
#include "core/Features/Cas/IFileMetaCache.h"
#include "core/Features/Cas/IHashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSnapshotWriter.h"
#include "core/Features/Save/CompactExecutor.h"
#include "core/Features/Save/CompactPipeline.h"
#include "core/Features/Save/CompactPlanner.h"
#include "core/Features/Save/IValidatedChunkSet.h"
#include "core/Features/Save/SaveService.h"
#include "core/Features/Save/SaveTreeBuilder.h"

namespace kavel {

namespace {

constexpr int kPresenceCapacity = 65536;

// The validated-chunk set of a scoped full rescan: in memory only, since a scoped save meets far
// fewer chunks than a full one.
class InMemoryValidatedChunkSet final : public IValidatedChunkSet {
public:
    // Test and insert happen under one lock, so when several workers meet the same chunk exactly
    // one of them gets true. For "c1" the first call returns true and later ones false; an empty
    // id returns false and is never stored.
    bool TryMarkValidated(const std::string& chunkId) override {
        if (chunkId.empty()) return false;
        std::lock_guard lock(m_mutex);
        return m_ids.insert(chunkId).second;
    }

private:
    std::mutex m_mutex;
    std::unordered_set<std::string> m_ids;
};

std::string PhysicalPathOf(const std::string& root, const std::string& logicalPath) {
    return PathText::GetFullPath(PathText::Combine(root, logicalPath));
}

// The words become the link kind of the tree entry. A link of unknown kind falls to the default,
// so the result is never null.
const char* LinkKindText(WorkingFolderEntryKind kind) {
    switch (kind) {
        case WorkingFolderEntryKind::SymlinkFile:
            return "file";
        case WorkingFolderEntryKind::SymlinkDirectory:
            return "directory";
        default:
            return "unknown";
    }
}

} // namespace

// The pointers are borrowed and must outlive the scanner. Nulls are refused here because both
// scans pass them on without checking again.
ScopedSaveScanner::ScopedSaveScanner(IFileMetaCache* fileMetaCache, IChunkStore* chunkStore,
                                     const IHashCalculator* hashCalculator)
    : m_fileMetaCache(fileMetaCache), m_chunkStore(chunkStore), m_hashCalculator(hashCalculator) {
    if (!m_fileMetaCache) throw ArgumentNullError("fileMetaCache");
    if (!m_chunkStore) throw ArgumentNullError("chunkStore");
    if (!m_hashCalculator) throw ArgumentNullError("hashCalculator");
}

ScopedSaveScanner::DirScanResult ScopedSaveScanner::ScanDirectory(
    const std::string& workspaceRoot, const std::string& chosenDir, ManifestDbSnapshotWriter* manifestWriter,
    std::int32_t avgChunkSize, std::int32_t minChunkSize, std::int32_t maxChunkSize, std::int32_t /*zstdLevel*/,
    std::int32_t maxDegreeOfParallelism, const SaveProgressSink& progress, const CancellationToken& token,
    const SkippedLineSink& skippedLine, bool fullRescan, const ChunkCreatedCallback& chunkCreated) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentNullError("workspaceRoot");
    if (!manifestWriter) throw ArgumentNullError("manifestWriter");
    const std::string root = PathText::GetFullPath(workspaceRoot);
    const std::string path = ScopedLogicalPath::NormalizeKeepingBackslash(chosenDir, true);
    // The tree builder uses the empty path for the root, while this scan works on a folder below
    // the root, so an empty result is refused.
    if (path.empty()) throw InvalidOperationError("Scoped directory path must not be empty.");

    auto ignore = KavelIgnoreConfig::Load(root);
    const std::string physical = PhysicalPathOf(root, path);
    {
        // Lstat does not follow a link, so a link to a folder is refused here just like a missing
        // path or a plain file.
        auto status = posix::Lstat(physical);
        if (!status || status->kind != posix::FileKind::Directory) {
            throw DirectoryNotFoundError("Directory not found: '" + path + "' (physical='" + physical + "')");
        }
    }

    // The boundaries give the tree builder its enter and leave events, without which it could not
    // tell when a folder is complete.
    ScopedWorkingFolderFileSource source(physical, path, ignore, /*emitDirectoryBoundaries=*/true,
                                         /*includeRootEntry=*/true);
    FastCdcChunker chunker(minChunkSize, avgChunkSize, maxChunkSize);
    const std::string casRoot = KavelPaths::GetCasStoreRoot(root);
    const std::string tempRoot = KavelPaths::GetTempRoot(root);
    std::unique_ptr<FileSystemCasChunkPresence> presence;
    // Declared before the planner, which gets the raw pointer, so that it is destroyed after it.
    // Without a full rescan the planner gets null.
    if (fullRescan) presence = std::make_unique<FileSystemCasChunkPresence>(casRoot, kPresenceCapacity);
    CompactPlanner planner(m_fileMetaCache, presence.get());
    std::unique_ptr<InMemoryValidatedChunkSet> validated;
    if (fullRescan) validated = std::make_unique<InMemoryValidatedChunkSet>();

    auto treeBuilder = SaveService::CreateTreeBuilder(m_hashCalculator, tempRoot, manifestWriter);
    // The caller's callback may be empty, so it is wrapped and tested on each call. The wrapper
    // holds a reference, which is valid because the executor does not outlive this method.
    CompactExecutor executor(
        m_chunkStore, m_hashCalculator, m_fileMetaCache, manifestWriter, &chunker,
        [&chunkCreated](const std::string& id) {
            if (chunkCreated) chunkCreated(id);
        },
        fullRescan, validated.get());
    CompactPipeline pipeline(&planner, &executor, maxDegreeOfParallelism, treeBuilder.get());

    try {
        pipeline.Run(source, progress, token);
    } catch (...) {
        // When the writer failed, its own error is the cause of the per-file failures.
        if (auto writerFailure = manifestWriter->Failure()) std::rethrow_exception(writerFailure);
        throw;
    }

    // The builder hashes a folder only once it has been left, its files are finished and its
    // sub-folders have hashes. The exit must therefore come before the hash is read. For the scope
    // "docs/api" the hash asked for is that of "docs/api", not of the root.
    treeBuilder->OnDirectoryExit(path);
    auto hash = treeBuilder->TryGetTreeHash(path);
    if (!hash || TextUtil::IsBlank(*hash)) {
        throw InvalidOperationError("Failed to finalize tree hash for directory '" + path + "'.");
    }

    // Reached only when the folder has its hash, so a failed scan reports no skip counts.
    SaveService::ReportSkipCounts(pipeline.SkipCounts(), skippedLine);
    return {path, *hash, pipeline.TotalFiles(), pipeline.DirectoryCount(), pipeline.SymlinkCount(),
            pipeline.TotalBytes()};
}

ScopedSaveScanner::SingleEntryScanResult ScopedSaveScanner::ScanSingleEntry(
    const std::string& workspaceRoot, const std::string& chosenFile, ManifestDbSnapshotWriter* manifestWriter,
    std::int32_t avgChunkSize, std::int32_t minChunkSize, std::int32_t maxChunkSize, std::int32_t /*zstdLevel*/,
    const SaveProgressSink& progress, const CancellationToken& token, bool fullRescan,
    const ChunkCreatedCallback& chunkCreated) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentNullError("workspaceRoot");
    if (!manifestWriter) throw ArgumentNullError("manifestWriter");
    const std::string root = PathText::GetFullPath(workspaceRoot);
    const std::string path = ScopedLogicalPath::NormalizeKeepingBackslash(chosenFile, false);

    auto ignore = KavelIgnoreConfig::Load(root);
    const std::string physical = PhysicalPathOf(root, path);
    auto entry = WorkingFolderFileSource::ProbeSingleEntry(path, physical);
    if (!entry) throw FileNotFoundError("File not found: '" + path + "' (physical='" + physical + "')");

    // The test is made before the entry kind is looked at, so an ignored folder is reported as
    // ignored and not with the --dir hint. A link to a folder is matched as a folder.
    if (!AllowAllPathIgnoreFilter::IsInstance(ignore.get())) {
        const bool asDirectory = entry->Kind == WorkingFolderEntryKind::RealDirectory ||
                                 entry->Kind == WorkingFolderEntryKind::SymlinkDirectory;
        if (ignore->IsIgnored(path, asDirectory ? IgnorePathKind::Directory : IgnorePathKind::File)) {
            throw InvalidOperationError("File is ignored by kavelignore: '" + path + "'");
        }
    }

    switch (entry->Kind) {
        case WorkingFolderEntryKind::RealDirectory:
            throw InvalidOperationError("Scoped file path points to a directory. Use --dir instead: '" + path + "'");
        case WorkingFolderEntryKind::SymlinkFile:
        case WorkingFolderEntryKind::SymlinkDirectory:
        // A link returns here, before any chunker or executor exists. Its size and time stay 0 and
        // it has no content hash; a missing target becomes empty text, so the field is still set.
        case WorkingFolderEntryKind::SymlinkUnknown: {
            SingleEntryScanResult link;
            link.LogicalPath = path;
            link.Kind = entry->Kind;
            link.LinkKind = LinkKindText(entry->Kind);
            link.LinkTarget = entry->LinkTarget.value_or(std::string());
            return link;
        }
        case WorkingFolderEntryKind::RegularFile:
        case WorkingFolderEntryKind::Hardlink:
            break;
        default:
            throw InvalidOperationError(std::string("Scoped file path points to an unsupported entry kind '") +
                                        ToString(entry->Kind) + "': '" + path + "'");
    }

    const std::int64_t length = entry->Length;
    const std::int64_t ticks = entry->LastWriteTimeUtcTicks;
    // The totals are fixed: one file and the probed length. The file count stays 0 until the
    // content has been handled.
    auto report = [&](std::int64_t processedFiles, std::int64_t processedBytes) {
        if (!progress) return;
        try {
            progress(SaveProgress{processedFiles, 1, processedBytes, length, path, true});
        } catch (...) {
            // a failing progress callback never fails the save
        }
    };
    report(0, 0);

    FastCdcChunker chunker(minChunkSize, avgChunkSize, maxChunkSize);
    const std::string casRoot = KavelPaths::GetCasStoreRoot(root);
    std::unique_ptr<FileSystemCasChunkPresence> presence;
    if (fullRescan) presence = std::make_unique<FileSystemCasChunkPresence>(casRoot, kPresenceCapacity);
    std::unique_ptr<InMemoryValidatedChunkSet> validated;
    if (fullRescan) validated = std::make_unique<InMemoryValidatedChunkSet>();
    CompactPlanner planner(m_fileMetaCache, presence.get());
    CompactExecutor executor(
        m_chunkStore, m_hashCalculator, m_fileMetaCache, manifestWriter, &chunker,
        [&chunkCreated](const std::string& id) {
            if (chunkCreated) chunkCreated(id);
        },
        fullRescan, validated.get());
    std::string contentHash;
    // Catches the hash the executor reports for this path. The variable may still be blank after
    // the run, which the fallback further down deals with.
    executor.SetFileCompletedCallback(
        [&](const std::string& completedPath, const std::string& hash, std::int64_t, std::int64_t) {
            if (completedPath == path) contentHash = hash;
        });

    WorkingFolderFileItem item{path, physical, length, ticks, entry->Inode, entry->ChangeTimeUtcTicks};
    const auto decision = planner.ShouldProcess(item, token);
    std::int64_t read = 0;
    // The entry records what was stored, which differs from the probe when the file changed since.
    const auto stored = executor.ProcessFile(item, decision.Process, decision.Entry ? &*decision.Entry : nullptr,
                                             token, [&](std::int64_t bytes) {
                                                 // The sum is capped at the probed length, so a file
                                                 // that grows during the save never shows more than
                                                 // 100 percent. With a length of 100 and two reads of
                                                 // 60 the reports are 60 and 100, not 120.
                                                 read = std::min(length, read + bytes);
                                                 report(0, read);
                                             });
    // Reports the full length even when no bytes were read, so progress ends complete for an
    // unchanged file too.
    report(1, length);

    // Without a hash from the callback there are two sources. If the file was processed, or the
    // planner had no entry, the cache is asked again, since an entry read before processing may
    // describe older content. If the file was skipped, the planner's entry still holds and its
    // hash is used.
    if (TextUtil::IsBlank(contentHash)) {
        if (decision.Process || !decision.Entry) {
            auto stored = m_fileMetaCache->Get(path, token);
            if (stored) contentHash = stored->ContentHash;
        } else {
            contentHash = decision.Entry->ContentHash;
        }
    }
    if (TextUtil::IsBlank(contentHash)) {
        throw InvalidOperationError("Failed to obtain content hash for '" + path + "'.");
    }
    SingleEntryScanResult result;
    result.LogicalPath = path;
    // A hard link is returned as a regular file as well, so the caller stores it as a file with
    // its own content hash.
    result.Kind = WorkingFolderEntryKind::RegularFile;
    result.ContentHash = contentHash;
    result.Bytes = stored.Length;
    result.LastWriteUtcTicks = stored.LastWriteTimeUtcTicks;
    return result;
}

} // namespace kavel
