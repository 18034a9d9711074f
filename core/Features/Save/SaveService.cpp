#include "core/Features/Save/SaveService.h"

#include <algorithm>
#include <limits>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/StoreFolder.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/WorkingFolder/WorkingFolderFileSource.h"
#include "core/Common/Workspace/KavelIgnoreConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/FileSystemCasChunkPresence.h"
#include "core/Features/Cas/IChunkStore.h"
#include "core/Features/Cas/IFileMetaCache.h"
#include "core/Features/Cas/IHashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSnapshotWriter.h"
#include "core/Features/Cas/ManifestDb/SpillableTreePayloadWriter.h"
#include "core/Features/Save/CompactExecutor.h"
#include "core/Features/Save/CompactPipeline.h"
#include "core/Features/Save/CompactPlanner.h"
#include "core/Features/Save/CreatedChunkIdLog.h"
#include "core/Features/Save/HybridValidatedChunkSet.h"
#include "core/Features/Save/PreviousSnapshotIndex.h"
#include "core/Features/Save/SaveTreeBuilder.h"

namespace kavel {

namespace {

// Saves made on this system are case-sensitive: tree entries are ordered by UTF-16 ordinal.
constexpr bool kCaseSensitiveTrees = true;
constexpr int kPresenceCapacity = 65536;
// The name recorded for the incremental hasher in the manifest's hash meta rows.
constexpr const char* kHasherTypeName = "kavel::Blake3HashCalculator::Blake3IncrementalHasher";

} // namespace

SaveService::SaveService(IFileMetaCache* fileMetaCache, IChunkStore* chunkStore, const IHashCalculator* hashCalculator)
    : m_fileMetaCache(fileMetaCache), m_chunkStore(chunkStore), m_hashCalculator(hashCalculator) {
    if (!m_fileMetaCache) throw ArgumentNullError("fileMetaCache");
    if (!m_chunkStore) throw ArgumentNullError("chunkStore");
    if (!m_hashCalculator) throw ArgumentNullError("hashCalculator");
}

void SaveService::RunCore(const std::string& workingFolder, ManifestDbSnapshotWriter* manifestWriter,
                          const std::string& version, std::int32_t avgChunkSize, std::int32_t minChunkSize,
                          std::int32_t maxChunkSize, std::int32_t /*zstdLevel*/, std::int32_t maxDegreeOfParallelism,
                          const SaveProgressSink& progress, const std::string& storageRoot,
                          const CancellationToken& token, const SkippedLineSink& skippedLine, bool fullRescan,
                          const CommitFilter& commitFilter) {
    if (TextUtil::IsBlank(workingFolder)) throw ArgumentNullError("workingFolder");
    if (!manifestWriter) throw ArgumentNullError("manifestWriter");
    if (TextUtil::IsBlank(version)) throw ArgumentNullError("version");
    if (maxDegreeOfParallelism <= 0)
        throw ArgumentOutOfRangeError("maxDegreeOfParallelism", "maxDegreeOfParallelism must be > 0.");

    const std::string folder = PathText::GetFullPath(workingFolder);
    auto ignore = KavelIgnoreConfig::Load(folder);
    WorkingFolderFileSource source(folder, ignore, /*emitDirectoryBoundaries=*/true);
    FastCdcChunker chunker(minChunkSize, avgChunkSize, maxChunkSize);

    const std::string store = TextUtil::IsBlank(storageRoot) ? folder : PathText::GetFullPath(storageRoot);
    const std::string casRoot = KavelPaths::GetCasStoreRoot(store);
    const std::string tempRoot = KavelPaths::GetTempRoot(store);

    std::unique_ptr<FileSystemCasChunkPresence> presence;
    if (fullRescan) presence = std::make_unique<FileSystemCasChunkPresence>(casRoot, kPresenceCapacity);
    CompactPlanner planner(m_fileMetaCache, presence.get());

    const std::int64_t availableMemory = GetAvailableMemoryBytesBestEffort();
    CreatedChunkIdLog createdChunks(tempRoot, availableMemory, kCreatedChunksPrefix);
    std::unique_ptr<HybridValidatedChunkSet> validated;
    if (fullRescan) validated = std::make_unique<HybridValidatedChunkSet>(tempRoot, kValidatedChunksPrefix, availableMemory);

    try {
        auto hasher = m_hashCalculator->CreateIncrementalHasher();
        hasher->Dispose();
        manifestWriter->RecordHashAlgorithmType(kHasherTypeName);
    } catch (...) {
        // the algorithm's name is a fact for people reading the manifest; the save goes on without it
    }

    // What the newest completed snapshot holds: its contents and trees are in the manifest already,
    // so files and folders that did not change need no rows. A full rescan writes every row.
    std::unique_ptr<PreviousSnapshotIndex> previous;
    if (!fullRescan) {
        previous = PreviousSnapshotIndex::TryOpen(manifestWriter->DatabasePath(), manifestWriter->Space(), token);
    }

    auto treeBuilder = CreateTreeBuilder(m_hashCalculator, tempRoot, manifestWriter, previous.get());

    CompactExecutor executor(m_chunkStore, m_hashCalculator, m_fileMetaCache, manifestWriter, &chunker,
                             [&createdChunks](const std::string& id) { createdChunks.Record(id); }, fullRescan,
                             validated.get());
    executor.SetPreviousSnapshot(previous.get());
    CompactPipeline pipeline(&planner, &executor, maxDegreeOfParallelism, treeBuilder.get());

    auto disposeScratch = [&]() noexcept {
        if (validated) validated->Dispose();
        createdChunks.Dispose();
    };
    try {
        try {
            pipeline.Run(source, progress, token);
        } catch (const OperationCanceledError&) {
            // Every worker has been joined: nobody records ids any more.
            createdChunks.EnumerateForCleanup([&casRoot](const std::string& id) { TryDeleteCreatedChunk(casRoot, id); });
            throw;
        } catch (...) {
            createdChunks.EnumerateForCleanup([&casRoot](const std::string& id) { TryDeleteCreatedChunk(casRoot, id); });
            throw;
        }

        // A cancellation met where a failure is only remembered (a folder left without its hash)
        // ends the save as cancelled.
        token.ThrowIfCancellationRequested();
        treeBuilder->OnDirectoryExit(std::string());
        auto rootHash = treeBuilder->TryGetTreeHash(std::string());
        if (!rootHash || TextUtil::IsBlank(*rootHash)) {
            // A folder left without its hash by a failure its worker could not report: that cause.
            if (auto failure = treeBuilder->FirstFileCompletedFailure()) std::rethrow_exception(failure);
            throw InvalidOperationError("Failed to finalize root tree hash.");
        }

        if (!commitFilter || commitFilter(*rootHash)) manifestWriter->SetRootTreeHash(*rootHash);
        manifestWriter->SetSnapshotStats(pipeline.TotalFiles(), pipeline.DirectoryCount(), pipeline.SymlinkCount(),
                                         pipeline.TotalBytes());
        manifestWriter->Complete(token);

        ReportSkipCounts(pipeline.SkipCounts(), skippedLine);
    } catch (const OperationCanceledError&) {
        disposeScratch();
        throw;
    } catch (...) {
        disposeScratch();
        // When the writer failed, its own error is the cause of whatever failed after it, whichever
        // step met the failed writer first (a worker, the root tree, the completion).
        if (auto writerFailure = manifestWriter->Failure()) std::rethrow_exception(writerFailure);
        throw;
    }
    disposeScratch();
}

std::unique_ptr<SaveTreeBuilder> SaveService::CreateTreeBuilder(const IHashCalculator* hashCalculator,
                                                                const std::string& tempRoot,
                                                                ManifestDbSnapshotWriter* manifestWriter,
                                                                PreviousSnapshotIndex* previous) {
    auto builder = std::make_unique<SaveTreeBuilder>(
        [hashCalculator] { return hashCalculator->CreateIncrementalHasher(); }, kCaseSensitiveTrees, tempRoot,
        kTreePayloadSpillThresholdBytes);
    builder->AddTreeFinalizedHandler([manifestWriter, previous](const std::string& path, const std::string& hash,
                                                                std::int32_t entryCount,
                                                                SaveTreeBuilder::TreePayloadRef& ref) {
        // The same tree at the same path in the newest completed snapshot: its row is there.
        const bool held = previous && !ref.IsExternal && previous->HoldsTree(path, hash);
        // Every file and folder below the path is done: the save asks nothing more about it.
        if (previous) previous->ForgetFolder(path);
        if (held) return;
        if (ref.IsExternal && ref.SpoolFilePath) {
            manifestWriter->AddTreeExternalSpool(hash, entryCount, *ref.SpoolFilePath);
        } else {
            manifestWriter->AddTree(hash, std::move(ref.InlinePayload));
        }
    });
    return builder;
}

void SaveService::ReportSkipCounts(const std::map<std::string, std::int32_t>& skips,
                                   const SkippedLineSink& skippedLine) {
    if (!skippedLine || skips.empty()) return;
    skippedLine("Skipped (detected only):");
    for (const auto& [reason, count] : skips) skippedLine("  " + reason + ": " + std::to_string(count));
}

std::int32_t SaveService::ComputeSpillAfterCount(std::int64_t availableBytes, std::int32_t bytesPerItem,
                                                 std::int64_t defaultBudgetBytes, std::int32_t minimumCount,
                                                 std::int32_t divisor, std::int64_t reserveBytes) {
    std::int64_t budget;
    if (availableBytes > 0) {
        const std::int64_t afterReserve = availableBytes - reserveBytes;
        budget = afterReserve <= 0 ? 0 : std::min(afterReserve, availableBytes / divisor);
    } else {
        budget = defaultBudgetBytes;
    }
    std::int64_t count = budget / bytesPerItem;
    count = std::max<std::int64_t>(count, minimumCount);
    count = std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(count);
}

std::int32_t SaveService::ResolveSpillAfterCount(std::int32_t spillAfterCount, std::int64_t availableBytes,
                                                 std::int32_t bytesPerItem, std::int32_t minimumCount) {
    if (spillAfterCount > 0) return spillAfterCount;
    return ComputeSpillAfterCount(availableBytes, bytesPerItem, kDefaultSpillBudgetBytes, minimumCount,
                                  kSpillBudgetDivisor, kSpillReserveBytes);
}

std::string SaveService::NewScratchFilePath(const std::string& tempRoot, const std::string& prefix,
                                            std::string_view extension) {
    std::string path = tempRoot + "/" + prefix + "_" + TextUtil::ToHexLower(posix::NewUuidV7());
    path += extension;
    return path;
}

std::int64_t SaveService::GetAvailableMemoryBytesBestEffort() {
    return KavelOsMemory::TryGetAvailableMemoryBytesBestEffort();
}

void SaveService::TryDeleteCreatedChunk(const std::string& casRoot, const std::string& chunkId) {
    try {
        if (TextUtil::IsBlank(chunkId) || chunkId.size() < 4) return;
        // Never through a link: a linked fan-out folder keeps whatever lies behind it.
        auto path = KavelPaths::TryGetCasChunkPath(casRoot, chunkId);
        if (path) StoreFolder(casRoot).TryRemoveFile(*path);
    } catch (...) {
        // the chunk stays; gc removes it when nothing refers to it
    }
}

void SaveService::TryCleanupCreatedChunks(const std::string& casRoot, const std::vector<std::string>& chunkIds) {
    for (const auto& id : chunkIds) TryDeleteCreatedChunk(casRoot, id);
}

} // namespace kavel
