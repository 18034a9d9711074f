#pragma once
// Records one new snapshot in manifest.db while the save pipeline is still producing it.
//
// Producers on any thread queue contents (with chunk lists) and trees; one background thread owns
// the database connection and writes them in transactions of 10,000 operations. The caller then
// gives the root tree hash and the counts and calls Complete(), which drains the queue, makes every
// referenced object durable (the creator's before-complete hook for chunks, the tree store's folder
// flush for external trees), computes the tripwire over the contents first seen in this snapshot
// and marks the snapshot complete in one UPDATE. A writer that ends without a root tree hash, or
// that fails, removes every row it wrote and the external tree objects that only it referenced.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Features/Cas/ChunkRef.h"
#include "core/Features/Cas/IIncrementalHasher.h"

namespace kavel {

class ZstdTreeObjectStore;

class ManifestDbSnapshotWriter {
public:
    // Queue capacity: producers block while this many operations wait.
    static constexpr std::size_t kQueueCapacity = 8192;
    // Operations per transaction.
    static constexpr int kBatchSize = 10000;
    // Payloads longer than this go to the tree object store (exactly 4 MiB stays inline).
    static constexpr std::size_t kMaxInlinePayloadBytes = 4u * 1024 * 1024;
    // Compression level of the external tree objects.
    static constexpr int kTreeStoreCompressionLevel = 4;

    struct ContentOp {
        std::string ContentHash;
        std::int64_t Bytes = 0;
        std::vector<ChunkRef> Chunks;
    };
    struct TreeOp {
        std::string TreeHash;
        std::int32_t EntryCount = 0;
        std::vector<std::uint8_t> Payload;
    };
    struct TreeSpoolOp {
        std::string TreeHash;
        std::int32_t EntryCount = 0;
        std::string SpoolFilePath;
    };
    using Op = std::variant<ContentOp, TreeOp, TreeSpoolOp>;

    struct Options {
        // Runs on the writer thread after the queue is drained and before the completing UPDATE, so
        // that the objects the snapshot references are durable before it is marked complete (the
        // save passes the chunk store's SyncCreatedEntries). An error from it fails the writer.
        std::function<void()> BeforeComplete;
    };

    // Checks the arguments ("conn" is checked by the caller that owns it), then starts the
    // background thread, which first inserts the pending snapshots row. Where the system refuses
    // the thread, every producer call writes its operation on its own thread (one at a time) and
    // Complete finishes on the caller's. Throws ArgumentNullError
    // "workspaceRoot", "space", "snapshotId", "version" or "snapshotIdRoot" for blank values.
    ManifestDbSnapshotWriter(SqliteConnection& conn, std::string workspaceRoot, std::string space,
                             std::string snapshotId, const std::string& snapshotIdRoot, std::string version,
                             std::int64_t createdUtcTicks, bool isWindows,
                             std::unique_ptr<IIncrementalHasher> tripwireHasher, Options options = {});
    // Closes the queue and waits for the background thread (an unfinished snapshot is abandoned).
    ~ManifestDbSnapshotWriter();
    ManifestDbSnapshotWriter(const ManifestDbSnapshotWriter&) = delete;
    ManifestDbSnapshotWriter& operator=(const ManifestDbSnapshotWriter&) = delete;

    // ---- producers (any thread; block while the queue is full) ----------------------------------
    // A blocked producer is woken when the writer fails and gets the writer's own error.

    // Throws ArgumentNullError "contentHash" for an empty hash.
    void AddContent(std::string contentHash, std::int64_t bytes, std::vector<ChunkRef> chunks);
    // Throws ArgumentNullError "treeHash" for an empty hash; an empty payload is ignored. The
    // entry count is read from the payload header.
    void AddTree(std::string treeHash, std::vector<std::uint8_t> payload);
    void AddTree(std::string treeHash, std::span<const std::uint8_t> payload);
    // Takes ownership of the spool file and deletes it once stored. Throws ArgumentNullError
    // "treeHash" / "spoolFilePath" for blank values, ArgumentOutOfRangeError "entryCount".
    void AddTreeExternalSpool(std::string treeHash, std::int32_t entryCount, std::string spoolFilePath);

    // ---- the caller ---------------------------------------------------------------------------------

    // The first non-blank name is kept for the hash meta rows.
    void RecordHashAlgorithmType(std::string_view typeName);
    // A blank hash is ignored. Without a root tree hash Complete() abandons the snapshot.
    void SetRootTreeHash(std::string_view rootTreeHash);
    void SetSnapshotStats(std::int64_t fileCount, std::int64_t dirCount, std::int64_t symlinkCount,
                          std::int64_t totalBytes);
    // Drains the queue and completes (or abandons) the snapshot; waits for the background thread.
    // Throws InvalidOperationError "ManifestDb writer failed." (nesting the failure) when the
    // writer failed. A second call returns at once. The token is not observed.
    void Complete(const CancellationToken& token = {});
    // Closes the queue without waiting (only the first call acts).
    void Dispose() noexcept;

    // Waits until the background thread has inserted the pending snapshots row, so that whatever the
    // caller creates for the snapshot afterwards is found by the next open's clean-up if this
    // process dies. Returns false when the writer failed instead (its error reaches the caller
    // through the producer calls and Complete, as without waiting); throws OperationCanceledError on
    // cancellation.
    bool WaitForSnapshotRow(const CancellationToken& token);

    // The error that stopped the writer, or null.
    std::exception_ptr Failure() const;
    // The snapshot's space and the path of the database it is written to.
    const std::string& Space() const noexcept { return m_space; }
    const std::string& DatabasePath() const noexcept { return m_connection.Path(); }
    // Seq of the pending snapshots row; 0 until the background thread has inserted it.
    std::int64_t Seq() const noexcept { return m_seq.load(); }
    std::int64_t NewContentCount() const noexcept { return m_newContentCount.load(); }
    std::int64_t NewContentBytes() const noexcept { return m_newContentBytes.load(); }

    // The entry count in a payload header: 0 unless the payload is longer than 7 bytes, starts with
    // "KTREE" and holds a varint of at most 5 bytes that fits a non-negative 32-bit integer.
    static std::int32_t TryReadTreeEntryCount(std::span<const std::uint8_t> payload) noexcept;

private:
    struct Statements;

    void EnsureNotCompleted() const;
    void Enqueue(Op op);
    void WriterLoop() noexcept;
    // The writer's steps, on its thread or, where that was refused, on the caller's.
    void BeginWriting();
    void WriteOps(std::deque<Op>& ops);
    void FinishWriting();
    void WriterFailed() noexcept;  // in a catch block: keeps the error and cleans up
    // Where the thread was refused: runs step (after BeginWriting) under m_hereMutex, held by the
    // caller; a failure goes to WriterFailed.
    template <typename Step>
    void RunHere(Step&& step);
    void FinishHere() noexcept;
    void EnsureSnapshotRowCreated();
    void EnsureMetaRecorded() noexcept;
    void WriteContent(Statements& statements, const ContentOp& op);
    void WriteTree(Statements& statements, const TreeOp& op);
    void WriteTreeSpool(Statements& statements, const TreeSpoolOp& op);
    void CompleteSnapshotRow();
    void CleanupSnapshotOwnedArtifacts(std::int64_t seq) noexcept;
    void DropQueuedOperations() noexcept;
    void JoinWriterThread() noexcept;

    SqliteConnection& m_connection;  // used only by the background thread
    std::string m_workspaceRoot;
    std::string m_space;
    std::string m_snapshotId;
    std::string m_version;
    std::string m_snapshotRootRel;
    bool m_isWindows;
    bool m_caseSensitive;
    std::int64_t m_createdUtcTicks;
    std::unique_ptr<IIncrementalHasher> m_tripwireHasher;  // used only by the background thread
    Options m_options;
    std::unique_ptr<ZstdTreeObjectStore> m_treeStore;
    std::string m_treeStoreRoot;
    // Tree objects this writer created, removed again when the snapshot does not complete.
    std::vector<std::string> m_createdTreeObjects;  // used only by the background thread

    BoundedQueue<Op> m_queue{kQueueCapacity};

    mutable std::mutex m_mutex;  // guards m_hashTypeName, m_rootTreeHash, m_failure
    std::condition_variable m_rowOrFailure;  // signalled when m_seq is set or the writer fails
    std::string m_hashTypeName;
    std::string m_rootTreeHash;
    std::exception_ptr m_failure;

    std::atomic<std::int64_t> m_seq{0};
    std::atomic<std::int64_t> m_fileCount{0};
    std::atomic<std::int64_t> m_dirCount{0};
    std::atomic<std::int64_t> m_symlinkCount{0};
    std::atomic<std::int64_t> m_totalBytes{0};
    std::atomic<std::int64_t> m_newContentCount{0};
    std::atomic<std::int64_t> m_newContentBytes{0};
    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_disposed{false};
    std::atomic<bool> m_failed{false};

    // The writer's state between its steps (the writer thread's, or m_hereMutex's holder's).
    std::unique_ptr<Statements> m_statements;
    std::optional<SqliteTransaction> m_transaction;
    int m_inBatch = 0;

    bool m_writesHere = false;    // the thread was refused: producers and Complete write here
    std::mutex m_hereMutex;       // serialises the writes made here
    bool m_finishedHere = false;  // guarded by m_hereMutex

    std::mutex m_joinMutex;  // serialises joining m_thread
    WorkerThread m_thread;
};

} // namespace kavel
