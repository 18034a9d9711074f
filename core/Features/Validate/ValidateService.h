#pragma once
// Content validation: proves that the stored content of one completed snapshot can be read back and
// still hashes to what manifest.db says. One producer walks the snapshot's tree and checks chunk
// lists in batches of up to 512 distinct content hashes; w workers read each file's chunks from the
// chunk store into a BLAKE3 hasher (a chunk at a time, a file is never held whole) and compare the
// result with the file's content hash; a bounded channel joins them. Symbolic links and folders are
// not checked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/IChunkStore.h"
#include "core/Features/Cas/IHashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"
#include "core/Features/Validate/ValidateRecords.h"

namespace kavel {

class ValidateService {
public:
    using HashCalculatorFactory = std::function<std::unique_ptr<IHashCalculator>()>;

    // Distinct content hashes per batch query, and files waiting for one.
    static constexpr std::size_t kBatchHashes = 512;
    static constexpr std::size_t kBatchStubs = 8192;
    static constexpr std::size_t kMinChannel = 64;
    static constexpr std::size_t kMaxChannel = 1024;

    // Hash calculators are new Blake3HashCalculator objects.
    explicit ValidateService(std::shared_ptr<IChunkStore> chunkStore);
    // Null arguments -> ArgumentNullError("chunkStore") or ("hashCalculatorFactory").
    ValidateService(std::shared_ptr<IChunkStore> chunkStore, HashCalculatorFactory hashCalculatorFactory);

    // Blocks until done. Problems of the snapshot or the database come back as a Fatal result or as
    // failures; a blank path (ArgumentNullError "ManifestDbPath"), SnapshotSeq < 0, a degree below 1,
    // a typed path or folder that names only the root (TypedSnapshotPaths' InvalidOperationError),
    // but for the folder words of the whole snapshot (NamesWholeSnapshot), and cancellation are thrown. Typed paths the snapshot does not hold (PathsNotHeld) come back
    // in MissingPaths.
    // The snapshot of space to validate and its header: the newestIndex-th newest completed one
    // when given, else the one whose id is id (exact, or a unique prefix). Errors: the reader's
    // resolution errors (no such snapshot, an ambiguous prefix, an index out of range).
    static ValidateSnapshot ResolveSnapshot(const std::string& manifestDbPath, const std::string& space,
                                            const std::string& id, std::optional<int> newestIndex,
                                            const CancellationToken& token);
    // Whether the snapshot of header keeps its content in the chunk store (its version begins with
    // "cas:", in any case): the only snapshots a validation checks.
    static bool IsChunkStoreSnapshot(const ManifestSnapshotHeader& header);

    ValidateServiceResult ValidateLogicalDb(const ValidateDbServiceRequest& request,
                                            const ValidateProgressSink& progress, const CancellationToken& token);

    // True for "." and "/", the two folders validate takes for the whole snapshot, whatever else is
    // chosen; any other typed folder that names only the root is refused.
    static bool NamesWholeSnapshot(std::string_view dir) noexcept;
    // The selection for paths and folders: none when nothing is selected or when a folder names the
    // root ("", ".", "/"). Paths fold '\' to '/' (unless rule makes it a name character) and are not
    // trimmed (a name may be only white space); duplicates dropped.
    static std::optional<ManifestDbSelection> BuildSelection(const std::vector<std::string>& paths,
                                                             const std::vector<std::string>& dirs,
                                                             BackslashRule rule = BackslashRule::Separator);
    // The selected files the snapshot holds no file or link at, then the selected folders it holds
    // nothing at (a folder selection takes the file of its name too), in selection order.
    static std::vector<std::string> PathsNotHeld(ManifestDbReader& reader, const ManifestSnapshotTreeMeta& meta,
                                                 const ManifestDbSelection& selection, const CancellationToken& token);
    // min(requested, processor count), lowered to the hashing workers (each a chunk reader) that
    // the memory budget holds (KavelOsMemory::CapWorkersToBudget), at least 1.
    static int ClampDegree(int requested);
    // The channel capacity for w workers: 4w within 64..1,024.
    static std::size_t ChannelCapacity(int workers);

    // A file waiting for its batch check.
    struct FileStub {
        std::string RelativePath;
        std::int64_t Bytes = 0;
        std::string ContentHash;
    };
    // One file for the workers. ChunkLengths holds the recorded length of each chunk (the load cap).
    struct WorkItem {
        std::string RelativePath;
        std::int64_t Bytes = 0;
        std::string ContentHash;  // empty when the manifest has none
        std::vector<std::string> ChunkIds;
        std::vector<std::int32_t> ChunkLengths;
        std::optional<std::string> PreError;
    };

    // The hash of a work item's content read from the chunk store: the empty hash for length 0;
    // InvalidDataError "Manifest is missing chunk references for a non-empty file." without chunks.
    static std::string ComputeFileHashFromCas(IChunkStore& chunkStore, const IHashCalculator& calculator,
                                              const std::string& emptyHash, const WorkItem& item,
                                              const CancellationToken& token);

private:
    static SqliteConnection OpenReadOnlySqliteConnection(const std::string& path);

    std::shared_ptr<IChunkStore> m_chunkStore;
    HashCalculatorFactory m_hashCalculatorFactory;
};

} // namespace kavel
