// Steps of one save (Run):
//   1. Open the staged file-metadata cache (everything uncommitted is dropped when the run ends),
//      the chunk store (new chunks flushed in batches, named before the snapshot completes), the
//      manifest and, for a save that commits nothing unchanged, the newest snapshot of the space.
//   2. Begin the snapshot writer; once its pending row exists, create the snapshot folder with its
//      note, so that a run killed at any point leaves no folder that the next open's clean-up of
//      pending snapshots would not find.
//   3. Run the full save or the scoped one, which completes the snapshot (or abandons it when it
//      equals the newest one and the request says so).
//   4. Release the writer and the manifest, then commit the cache; its failure is only reported.
//   5. A snapshot that did not commit takes its folder with it (and the run's error propagates).

#include "core/Features/Save/SnapshotSaveService.h"

#include <memory>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/SqliteFileMetaCache.h"
#include "core/Features/Cas/StagedFileMetaCache.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Notes/NoteService.h"
#include "core/Features/Save/SaveService.h"
#include "core/Features/Save/ScopedSaveService.h"
#include "core/Features/Save/SnapshotFolderRollback.h"

namespace kavel {

namespace {

// The newest committed snapshot of a space, when the manifest has one.
struct NewestSnapshot {
    std::string Id;
    std::string RootTreeHash;
};

std::optional<NewestSnapshot> ReadNewestSnapshot(const std::string& manifestPath, const std::string& space,
                                                 const CancellationToken& token) {
    ManifestDbReader reader(manifestPath);
    const auto snapshots = reader.ListLatestSnapshots(space, 1, token);
    if (snapshots.empty()) return std::nullopt;
    const auto row = reader.ReadSnapshotBaseRow(snapshots.front().Seq, token);
    if (!row || !row->RootTreeHash || TextUtil::IsBlank(*row->RootTreeHash)) return std::nullopt;
    return NewestSnapshot{snapshots.front().SnapshotId, *row->RootTreeHash};
}

} // namespace

ManifestSnapshotRef SnapshotSaveService::ResolveBase(const std::string& root, const std::string& space,
                                                     const std::optional<std::string>& baseSpec,
                                                     const CancellationToken& token) {
    return ScopedSaveService::ResolveBase(KavelPaths::GetManifestDbPath(root), space, baseSpec, token);
}

std::string SnapshotSaveService::PrepareSnapshot(const std::string& root, const std::string& space) {
    posix::MakeDirectories(KavelPaths::GetStoreRoot(root), 0755, posix::FlushNewEntry);
    posix::MakeDirectories(KavelPaths::GetManifestsRoot(root), 0755, posix::FlushNewEntry);
    posix::MakeDirectories(KavelPaths::GetCasStoreRoot(root), 0755, posix::FlushNewEntry);
    return KavelSnapshotIdGenerator::CreateForWorkspace(root, space);
}

SnapshotSaveResult SnapshotSaveService::Run(const SnapshotSaveRequest& request, const SaveProgressSink& progress,
                                            const CancellationToken& token) {
    const std::string& root = request.Root;
    const bool scoped = request.IsScoped();
    SnapshotSaveResult saved;
    saved.ManifestPath = KavelPaths::GetManifestDbPath(root);
    saved.ZstdLevel = KavelConfig::BuiltInDefaultZstdLevel(root);
    const std::string& manifestPath = saved.ManifestPath;
    const std::string snapshotFolder = KavelPaths::GetSnapshotIdPath(root, request.Space, request.SnapshotId);
    const std::string notePath = KavelPaths::GetNotePath(snapshotFolder);
    SnapshotFolderRollback rollback(root);
    // Read once the manifest is open (and so has its tables).
    std::optional<NewestSnapshot> newest;
    bool unchanged = false;
    SaveService::CommitFilter commitFilter;
    if (request.OnlyWhenChanged && !scoped) {
        commitFilter = [&newest, &unchanged](const std::string& rootTreeHash) {
            unchanged = newest && rootTreeHash == newest->RootTreeHash;
            return !unchanged;
        };
    }

    bool committed = false;
    try {
        // Released in reverse order of creation: the writer (abandoning an uncompleted snapshot),
        // the database, the staged cache (uncommitted entries dropped).
        StagedFileMetaCache cache(std::make_unique<SqliteFileMetaCache>(KavelPaths::GetFileMetaDbPath(root)),
                                  request.Full);
        // New chunks are flushed in batches and named before the snapshot completes (the writer calls
        // SyncCreatedEntries first); chunks of a failed run that were never named are discarded.
        ZstdCasChunkStore chunkStore(KavelPaths::GetCasStoreRoot(root), saved.ZstdLevel,
                                     ZstdCasChunkStore::Placement::Batched);
        Blake3HashCalculator hashCalculator;
        ManifestDb manifest = ManifestDb::Open(manifestPath, token);
        if (commitFilter) newest = ReadNewestSnapshot(manifestPath, request.Space, token);
        ManifestDbSnapshotWriter::Options writerOptions;
        writerOptions.BeforeComplete = [&chunkStore] { chunkStore.SyncCreatedEntries(); };
        std::unique_ptr<ManifestDbSnapshotWriter> writer = manifest.BeginSnapshotWriter(
            root, request.Space, request.SnapshotId, snapshotFolder, kVersion, posix::UtcNowTicks(),
            /*isWindows=*/false, hashCalculator.CreateIncrementalHasher(), writerOptions);
        try {
            // The snapshot's folder comes after its pending row, so that a run killed at any point
            // leaves no folder that the next open's clean-up of pending snapshots would not find.
            (void)writer->WaitForSnapshotRow(token);
            rollback.RegisterDirectory(snapshotFolder);
            // Writing the note makes the folder, following no link below the workspace root.
            NoteService(root).WriteNewSnapshotNote(notePath, request.Message, token);

            const auto skippedLine = [&saved](const std::string& line) { saved.SkippedLines.push_back(line); };
            if (scoped) {
                ScopedSaveRequest scope;
                scope.Root = root;
                scope.Base = *request.Base;
                scope.ScopeDirs = request.ScopeDirs;
                scope.ScopeFiles = request.ScopeFiles;
                scope.Cache = &cache;
                scope.ChunkStore = &chunkStore;
                scope.CasRoot = KavelPaths::GetCasStoreRoot(root);
                scope.HashCalculator = &hashCalculator;
                scope.Progress = progress;
                scope.SkippedLine = skippedLine;
                scope.Writer = writer.get();
                scope.ManifestPath = manifestPath;
                scope.Parallelism = request.Parallelism;
                scope.Full = request.Full;
                saved.Scope = ScopedSaveService::Run(scope, token);
            } else {
                SaveService service(&cache, &chunkStore, &hashCalculator);
                service.RunCore(root, writer.get(), kVersion, FastCdcChunker::kSaveAvgSize,
                                FastCdcChunker::kSaveMinSize, FastCdcChunker::kSaveMaxSize, saved.ZstdLevel,
                                request.Parallelism, progress, root, token, skippedLine, request.Full,
                                commitFilter);
            }
            committed = !unchanged;
            rollback.Completed = committed;
        } catch (...) {
            writer.reset();
            throw;
        }
        writer.reset();
        manifest.Dispose();

        try {
            cache.CommitAndDispose(token);
        } catch (const OperationCanceledError&) {
            saved.CacheUpdate = FileMetaCacheUpdate::Canceled;
        } catch (const std::exception&) {
            saved.CacheUpdate = FileMetaCacheUpdate::Failed;
            saved.CacheFailure = std::current_exception();
        }
    } catch (...) {
        if (!committed) rollback.Abort();
        throw;
    }

    if (unchanged) {
        // Nothing was committed: the snapshot's folder and note go again.
        rollback.Abort();
        saved.UnchangedSnapshotId = newest->Id;
    }
    rollback.Completed = true;
    saved.Committed = committed;
    return saved;
}

} // namespace kavel
