#pragma once
// Garbage collection of a workspace's stores: removes the chunk files, trees rows and tree-object
// files that no finalized snapshot reaches, damaged chunk files ("*.zst.bad") and the files a
// killed writer left in the stores under temporary names; empties
// .kavel/tmp of everything but recovery data; keeps the file-metadata cache from naming a deleted
// chunk; maintains the cache database. Memory stays bounded by spilling every id set to bucket
// files (GcSpillFormat.h) and reading one bucket back at a time; the marking reads each tree once for
// all snapshots, within a bound on the trees it remembers (ManifestVisitedTrees.h).
//
// One run per service call; the caller holds the repository lock. RunAsync blocks; progress is
// reported from one background thread of the run only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Fs/ScratchFolder.h"
#include "core/Features/Gc/GcOptions.h"
#include "core/Features/Gc/GcProgress.h"
#include "core/Features/Gc/GcReport.h"
#include "core/Features/Gc/Interfaces/IGcCacheDbMaintenance.h"
#include "core/Features/Gc/Interfaces/IGcCasStore.h"
#include "core/Features/Gc/Interfaces/IGcManifestSource.h"

namespace kavel {

class GcProgressHub;
class GcSpillRun;

class GcService {
public:
    using ProgressSink = std::function<void(const GcProgress&)>;

    // Message of the run that stops because the cache could not be purged.
    static constexpr const char* kCachePurgeFailedMessage =
        "File-metadata cache purge failed; no garbage CAS object was deleted.";

    // Each collaborator is required: ArgumentNullError "manifestSource", "casStore" or "cacheDb".
    GcService(std::shared_ptr<IGcManifestSource> manifestSource, std::shared_ptr<IGcCasStore> casStore,
              std::shared_ptr<IGcCacheDbMaintenance> cacheDb);

    // What one of the run's workers (deleter, walker, remover, content resolver) may hold at once:
    // a resolver's database page cache and slice of ids, a walker's folder listing.
    static constexpr std::int64_t kBytesPerWorker = 4LL * 1024 * 1024;

    // Refuses a planted link at the folders a collection removes from or walks (.kavel, the store,
    // the chunk and tree stores and the repair store with their fan-out folders, the manifests, the
    // snapshots, and the fixed folders of .kavel/tmp), before a run starts: LayoutFolderGuard's
    // IoError.
    static void GuardLayout(const std::string& workspaceRoot);

    // Runs one collection. progress may be empty. The options' MaxDegreeOfParallelism is lowered
    // to the workers the memory budget holds (KavelOsMemory::CapWorkersToBudget). Throws the
    // refusal, every error of marking, sweeping and deleting, and OperationCanceledError; the run
    // folder is removed in every case.
    GcReport Run(const GcOptions& options, const ProgressSink& progress, const CancellationToken& token);

    // Runs the check of the snapshot tables (ManifestTablesCheck.h) and the marking's checks of
    // every manifest (GcManifestCheck.h) and removes nothing: for
    // operations that remove what the manifest no longer names. A workspace without finalized or
    // deleted snapshots passes. Throws ManifestDamagedError, the marking's other errors and
    // OperationCanceledError; the run folder it marks into is removed in every case.
    void CheckManifests(const std::string& workspaceRoot, std::int32_t parallelism, const CancellationToken& token);

private:
    // What one attempt of a run got to, for the run that starts again.
    struct Attempt {
        bool SpillInWorkspace = false;  // its spill folder lies under .kavel/tmp
        bool Deleting = false;          // it began to unlink garbage chunks
        bool Removing = false;          // it may have removed something
    };
    GcReport Run(const GcOptions& options, const ProgressSink& progress, ScratchFolder::Place place, Attempt& attempt,
                 const CancellationToken& token);

    // Whether the marking refuses a manifest with neither finalized nor deleted snapshots.
    enum class Evidence { Required, NotRequired };

    std::int64_t SpillReachableIds(const GcOptions& options, GcSpillRun& run, GcProgressHub* hub, Evidence evidence,
                                   const CancellationToken& token);
    // Also collects the damaged chunk files and the leftover temporary files met on the way.
    std::pair<std::int64_t, std::int64_t> SpillCasEntries(const GcOptions& options, GcSpillRun& run, GcProgressHub* hub,
                                                          std::vector<GcCasEntry>& damaged,
                                                          std::vector<GcCasEntry>& leftovers,
                                                          const CancellationToken& token);
    static std::pair<std::int64_t, std::int64_t> ComputeGarbage(GcSpillRun& run, bool writeGarbageFiles,
                                                                const CancellationToken& token);
    std::pair<std::int64_t, std::int64_t> SweepManifestTreeGarbage(const std::string& workspaceRoot, GcSpillRun& run,
                                                                   bool deleteRows, const CancellationToken& token);
    // Also collects the leftover temporary files met on the way.
    static std::pair<std::int64_t, std::int64_t> SweepTreeStoreGarbage(const std::string& workspaceRoot,
                                                                       GcSpillRun& run, bool deleteFiles,
                                                                       std::vector<GcCasEntry>& leftovers,
                                                                       const CancellationToken& token);
    // Collects the repair shard files left under their temporary names.
    static void CollectShardLeftovers(const std::string& workspaceRoot, std::vector<GcCasEntry>& leftovers,
                                      const CancellationToken& token);
    struct FileSweep {
        std::int64_t FilesFound = 0, BytesFound = 0, FilesDeleted = 0, BytesDeleted = 0;
    };
    // Counts the given files and, with deleteFiles, removes them: the damaged chunk files, and
    // the files a killed writer left under temporary names in the stores.
    static FileSweep PurgeFiles(const std::vector<GcCasEntry>& files, bool deleteFiles, const CancellationToken& token);
    // Writes deleted_ids.txt from the garbage buckets.
    static void WriteGarbageIds(GcSpillRun& run, const CancellationToken& token);
    // Deletes the garbage chunk files with parallelism deleters; (unlinked, bytes unlinked).
    std::pair<std::int64_t, std::int64_t> DeleteGarbage(const GcOptions& options, GcSpillRun& run, GcProgressHub* hub,
                                                        const CancellationToken& token);

    std::shared_ptr<IGcManifestSource> m_manifestSource;
    std::shared_ptr<IGcCasStore> m_casStore;
    std::shared_ptr<IGcCacheDbMaintenance> m_cacheDb;
};

} // namespace kavel
