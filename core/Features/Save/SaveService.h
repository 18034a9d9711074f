#pragma once
// The engine of a full save: turns the whole working folder into the contents, chunk lists and
// trees of one new snapshot, hands them to a snapshot writer its caller has begun, and completes it.
//
// Steps of one run (RunCore):
//   1. Check the arguments; load the ignore rules; build the folder source (with boundaries), the
//      chunker, the planner (with a chunk presence checker only for a full rescan), the created-chunk
//      log, the validated-chunk set (full rescan only), the index of the newest completed snapshot
//      (not for a full rescan: the contents and trees it holds get no new rows), the tree builder
//      and the executor.
//   2. Run the pipeline. When it fails or is cancelled, it has already joined every worker; delete
//      every chunk file the run created and rethrow the same error.
//   3. Close the root, read its tree hash, give the writer the root hash and the statistics, and
//      complete the snapshot (the writer makes every referenced object durable first).
//   4. Report the skip counts through the skipped-line sink.
//   5. Whatever happened: dispose the validated-chunk set and the created-chunk log (their files go).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Save/SaveProgress.h"

namespace kavel {

class IFileMetaCache;
class IChunkStore;
class IHashCalculator;
class ManifestDbSnapshotWriter;
class PreviousSnapshotIndex;
class SaveTreeBuilder;

class SaveService {
public:
    // Spill budgets of the created-chunk log and the validated-chunk set.
    static constexpr std::int64_t kDefaultSpillBudgetBytes = 256LL * 1024 * 1024;
    static constexpr std::int32_t kSpillBudgetDivisor = 4;
    static constexpr std::int64_t kSpillReserveBytes = 1024LL * 1024 * 1024;
    // Stored on disk: name prefixes of a run's scratch files under .kavel/tmp.
    static constexpr const char* kCreatedChunksPrefix = "savecompact_created_chunks";
    static constexpr const char* kValidatedChunksPrefix = "savecompact_validated_chunks";

    using SkippedLineSink = std::function<void(const std::string&)>;
    // Given the new root tree hash before the snapshot completes; false abandons the snapshot
    // instead (no row stays, and the chunk and tree objects are as unreferenced as before the run).
    using CommitFilter = std::function<bool(const std::string& rootTreeHash)>;

    // The collaborators are borrowed and must outlive the service. Throws ArgumentNullError
    // "fileMetaCache" / "chunkStore" / "hashCalculator".
    SaveService(IFileMetaCache* fileMetaCache, IChunkStore* chunkStore, const IHashCalculator* hashCalculator);

    // Saves workingFolder as the writer's snapshot and completes it (see the steps above). Blocks.
    // Errors: ArgumentNullError "workingFolder" / "manifestWriter" / "version"; ArgumentOutOfRangeError
    // "maxDegreeOfParallelism must be > 0."; the pipeline's errors (OperationCanceledError, the
    // aggregate "Compact pipeline encountered one or more errors.", "No eligible entries to compact
    // (workspace is empty or all entries are ignored).", the walk's errors); "Failed to finalize root
    // tree hash."; the writer's errors. zstdLevel is carried and not used. A commitFilter that
    // answers false leaves the snapshot uncompleted (the writer abandons it).
    void RunCore(const std::string& workingFolder, ManifestDbSnapshotWriter* manifestWriter,
                 const std::string& version, std::int32_t avgChunkSize, std::int32_t minChunkSize,
                 std::int32_t maxChunkSize, std::int32_t zstdLevel, std::int32_t maxDegreeOfParallelism,
                 const SaveProgressSink& progress, const std::string& storageRoot, const CancellationToken& token,
                 const SkippedLineSink& skippedLine, bool fullRescan, const CommitFilter& commitFilter = {});

    // Item count at which an in-memory id set moves to disk (64-bit arithmetic, truncating division):
    // budget = min(available - reserve, available / divisor) (0 when available - reserve <= 0), or the
    // default budget when available <= 0; count = max(budget / bytesPerItem, minimumCount), capped at
    // INT32_MAX.
    static std::int32_t ComputeSpillAfterCount(std::int64_t availableBytes, std::int32_t bytesPerItem,
                                               std::int64_t defaultBudgetBytes, std::int32_t minimumCount,
                                               std::int32_t divisor, std::int64_t reserveBytes);
    // The spill count of a scratch id set: spillAfterCount when > 0 (tests), else ComputeSpillAfterCount
    // with the spill budgets above.
    static std::int32_t ResolveSpillAfterCount(std::int32_t spillAfterCount, std::int64_t availableBytes,
                                               std::int32_t bytesPerItem, std::int32_t minimumCount);
    // A new scratch file path: "<tempRoot>/<prefix>_<32 hex digits of a new UUIDv7><extension>".
    static std::string NewScratchFilePath(const std::string& tempRoot, const std::string& prefix,
                                          std::string_view extension);

    // KavelOsMemory's available memory in bytes; 0 when it cannot be read.
    static std::int64_t GetAvailableMemoryBytesBestEffort();

    // A tree builder whose finalised trees go to manifestWriter (an inline payload by its bytes, a
    // spooled one by its file). Trees of saves made on this system are ordered case-sensitively. The
    // scoped scanner builds its trees with it too, so that both record the very same trees.
    // With previous (the newest completed snapshot), a tree that snapshot has at the same path
    // (and so in the manifest already) is not queued again; previous must outlive the builder.
    static std::unique_ptr<SaveTreeBuilder> CreateTreeBuilder(const IHashCalculator* hashCalculator,
                                                              const std::string& tempRoot,
                                                              ManifestDbSnapshotWriter* manifestWriter,
                                                              PreviousSnapshotIndex* previous = nullptr);
    // "Skipped (detected only):" and then "  <reason>: <count>" per reason; nothing when nothing was
    // skipped or the sink is empty.
    static void ReportSkipCounts(const std::map<std::string, std::int32_t>& skips, const SkippedLineSink& skippedLine);

    // Deletes the chunk file of each id (ids shorter than 4 characters are skipped). Never fails.
    static void TryCleanupCreatedChunks(const std::string& casRoot, const std::vector<std::string>& chunkIds);
    static void TryDeleteCreatedChunk(const std::string& casRoot, const std::string& chunkId);

private:
    IFileMetaCache* m_fileMetaCache;
    IChunkStore* m_chunkStore;
    const IHashCalculator* m_hashCalculator;
};

} // namespace kavel
