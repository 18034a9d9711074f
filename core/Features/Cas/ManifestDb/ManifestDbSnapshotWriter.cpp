// The background snapshot writer.
//
// Writer thread:
//   1. insert the pending snapshots row in its own transaction and publish its seq;
//   2. record the hash and name meta rows (insert-if-absent; errors ignored);
//   3. prepare the insert-if-absent statements of contents and content_chunks, and the insert of
//      trees that writes a damaged existing row again (ManifestDbSchema::kTreeRowConflictClause);
//   4. take operations in queue order, writing them in transactions of 10,000;
//   5. commit the last batch;
//   6. without a root tree hash: remove what this snapshot wrote and end;
//   7. otherwise make the referenced objects durable (the creator's before-complete hook, then the
//      tree store's folder flush), compute the tripwire, and mark the row complete in one UPDATE.
// Any error in 1-7 becomes the writer's failure: the open batch is rolled back, the queue is
// closed with the error (waking blocked producers, who get that error), queued spool files are
// deleted and everything this snapshot wrote is removed (ManifestDb::CleanupIncompleteSnapshots
// for its rows, which leaves them pending when the manifest's checks fail).

#include "core/Features/Cas/ManifestDb/ManifestDbSnapshotWriter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/StoreFolder.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/ManifestDbTripwire.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"

namespace kavel {

namespace {

std::string TypeNameOf(const IIncrementalHasher& hasher) {
    const char* mangled = typeid(hasher).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
    std::free(demangled);
    return name;
}

// The snapshot folder relative to the workspace root, '/'-separated (the folder unchanged when it
// does not lie inside the root).
std::string ToSnapshotRootRel(const std::string& workspaceRoot, const std::string& snapshotIdRoot) {
    const std::string root = PathText::NormalizeRoot(workspaceRoot);
    const std::string folder = PathText::ToFullPathIfRelative(root, snapshotIdRoot);
    if (PathText::IsUnderDirectory(folder, root)) {
        std::string_view rel(folder);
        rel.remove_prefix(root.size());
        while (rel.starts_with('/')) rel.remove_prefix(1);
        while (rel.ends_with('/')) rel.remove_suffix(1);
        return std::string(rel);
    }
    return folder;
}

void DeleteFileQuietly(const std::string& path) noexcept {
    try {
        posix::RemoveFile(path);
    } catch (...) {
        // a spool file that stays is never read again
    }
}

} // namespace

struct ManifestDbSnapshotWriter::Statements {
    SqliteStatement InsertContent;
    SqliteStatement InsertChunk;
    SqliteStatement InsertTree;
};

// ------------------------------------------------------------------------------------------------
// Construction and teardown

ManifestDbSnapshotWriter::ManifestDbSnapshotWriter(SqliteConnection& conn, std::string workspaceRoot,
                                                   std::string space, std::string snapshotId,
                                                   const std::string& snapshotIdRoot, std::string version,
                                                   std::int64_t createdUtcTicks, bool isWindows,
                                                   std::unique_ptr<IIncrementalHasher> tripwireHasher,
                                                   Options options)
    : m_connection(conn),
      m_workspaceRoot(std::move(workspaceRoot)),
      m_space(std::move(space)),
      m_snapshotId(std::move(snapshotId)),
      m_version(std::move(version)),
      m_isWindows(isWindows),
      m_caseSensitive(!isWindows),
      m_createdUtcTicks(createdUtcTicks),
      m_tripwireHasher(std::move(tripwireHasher)),
      m_options(std::move(options)) {
    if (TextUtil::IsBlank(m_workspaceRoot)) throw ArgumentNullError("workspaceRoot");
    if (m_space.empty()) throw ArgumentNullError("space");
    if (m_snapshotId.empty()) throw ArgumentNullError("snapshotId");
    if (TextUtil::IsBlank(snapshotIdRoot)) throw ArgumentNullError("snapshotIdRoot");
    m_snapshotRootRel = ToSnapshotRootRel(m_workspaceRoot, snapshotIdRoot);
    m_treeStoreRoot = KavelPaths::GetTreeStoreRoot(m_workspaceRoot);
    m_treeStore = std::make_unique<ZstdTreeObjectStore>(m_treeStoreRoot, kTreeStoreCompressionLevel);
    // The connection's one writer. Where the system refuses its thread, the producers write each
    // operation themselves, one at a time, and Complete finishes on the caller's thread.
    try {
        m_thread = StartThread([this] { WriterLoop(); });
    } catch (const ThreadStartError&) {
        m_writesHere = true;
    }
}

ManifestDbSnapshotWriter::~ManifestDbSnapshotWriter() {
    Dispose();
    JoinWriterThread();
}

void ManifestDbSnapshotWriter::JoinWriterThread() noexcept {
    if (m_writesHere) {
        FinishHere();  // as the thread does once its queue is closed
        return;
    }
    std::lock_guard lock(m_joinMutex);
    // WriterLoop keeps its own failure; anything else it threw is the writer's failure too.
    if (auto error = m_thread.JoinAndTakeError()) {
        std::lock_guard state(m_mutex);
        if (!m_failure) m_failure = error;
        m_failed.store(true);
    }
}

// ------------------------------------------------------------------------------------------------
// Producers

void ManifestDbSnapshotWriter::EnsureNotCompleted() const {
    if (m_completed.load()) throw InvalidOperationError("Snapshot writer is already completed.");
    if (m_failed.load()) {
        try {
            std::rethrow_exception(Failure());
        } catch (...) {
            std::throw_with_nested(InvalidOperationError("Snapshot writer is in failed state."));
        }
    }
}

void ManifestDbSnapshotWriter::Enqueue(Op op) {
    if (m_writesHere) {
        std::lock_guard here(m_hereMutex);
        EnsureNotCompleted();
        if (m_queue.IsClosed()) throw InvalidOperationError("Snapshot writer is already completed.");
        std::deque<Op> ops;
        ops.push_back(std::move(op));
        RunHere([&] { WriteOps(ops); });
        if (m_failed.load()) {
            for (const auto& rest : ops) {
                if (const auto* spool = std::get_if<TreeSpoolOp>(&rest)) DeleteFileQuietly(spool->SpoolFilePath);
            }
            EnsureNotCompleted();
        }
        return;
    }
    if (m_queue.Push(std::move(op))) return;
    // Closed without an error: completed or disposed while this producer was on its way.
    EnsureNotCompleted();
    throw InvalidOperationError("Snapshot writer is already completed.");
}

void ManifestDbSnapshotWriter::AddContent(std::string contentHash, std::int64_t bytes, std::vector<ChunkRef> chunks) {
    if (contentHash.empty()) throw ArgumentNullError("contentHash");
    EnsureNotCompleted();
    Enqueue(ContentOp{std::move(contentHash), bytes, std::move(chunks)});
}

void ManifestDbSnapshotWriter::AddTree(std::string treeHash, std::vector<std::uint8_t> payload) {
    if (treeHash.empty()) throw ArgumentNullError("treeHash");
    if (payload.empty()) return;
    EnsureNotCompleted();
    const std::int32_t entryCount = TryReadTreeEntryCount(payload);
    Enqueue(TreeOp{std::move(treeHash), entryCount, std::move(payload)});
}

void ManifestDbSnapshotWriter::AddTree(std::string treeHash, std::span<const std::uint8_t> payload) {
    if (treeHash.empty()) throw ArgumentNullError("treeHash");
    if (payload.empty()) return;
    AddTree(std::move(treeHash), std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

void ManifestDbSnapshotWriter::AddTreeExternalSpool(std::string treeHash, std::int32_t entryCount,
                                                    std::string spoolFilePath) {
    if (TextUtil::IsBlank(treeHash)) throw ArgumentNullError("treeHash");
    if (entryCount < 0) throw ArgumentOutOfRangeError("entryCount");
    if (TextUtil::IsBlank(spoolFilePath)) throw ArgumentNullError("spoolFilePath");
    EnsureNotCompleted();
    Enqueue(TreeSpoolOp{std::move(treeHash), entryCount, std::move(spoolFilePath)});
}

// ------------------------------------------------------------------------------------------------
// Caller side

void ManifestDbSnapshotWriter::RecordHashAlgorithmType(std::string_view typeName) {
    if (TextUtil::IsBlank(typeName)) return;
    EnsureNotCompleted();
    std::lock_guard lock(m_mutex);
    if (m_hashTypeName.empty()) m_hashTypeName = std::string(typeName);
}

void ManifestDbSnapshotWriter::SetRootTreeHash(std::string_view rootTreeHash) {
    EnsureNotCompleted();
    if (TextUtil::IsBlank(rootTreeHash)) return;
    std::lock_guard lock(m_mutex);
    m_rootTreeHash = std::string(rootTreeHash);
}

void ManifestDbSnapshotWriter::SetSnapshotStats(std::int64_t fileCount, std::int64_t dirCount,
                                                std::int64_t symlinkCount, std::int64_t totalBytes) {
    EnsureNotCompleted();
    std::lock_guard lock(m_mutex);
    m_fileCount.store(fileCount);
    m_dirCount.store(dirCount);
    m_symlinkCount.store(symlinkCount);
    m_totalBytes.store(totalBytes);
}

std::exception_ptr ManifestDbSnapshotWriter::Failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void ManifestDbSnapshotWriter::Complete(const CancellationToken&) {
    if (m_completed.exchange(true)) return;
    m_queue.Close();
    JoinWriterThread();
    if (auto failure = Failure()) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            std::throw_with_nested(InvalidOperationError("ManifestDb writer failed."));
        }
    }
}

void ManifestDbSnapshotWriter::Dispose() noexcept {
    if (m_disposed.exchange(true)) return;
    m_queue.Close();
}

std::int32_t ManifestDbSnapshotWriter::TryReadTreeEntryCount(std::span<const std::uint8_t> payload) noexcept {
    if (payload.size() <= kEmptyTreePayloadSize) return 0;
    for (std::size_t i = 0; i < kTreePayloadMagic.size(); ++i) {
        if (payload[i] != static_cast<std::uint8_t>(kTreePayloadMagic[i])) return 0;
    }
    std::uint64_t value = 0;
    std::size_t pos = kTreePayloadMagic.size() + 1;
    for (int i = 0; i < 5; ++i, ++pos) {
        if (pos >= payload.size()) return 0;
        const std::uint8_t b = payload[pos];
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            return value <= 0x7FFFFFFFu ? static_cast<std::int32_t>(value) : 0;
        }
    }
    return 0;
}

// ------------------------------------------------------------------------------------------------
// Writer thread

void ManifestDbSnapshotWriter::WriterLoop() noexcept {
    try {
        BeginWriting();
        std::deque<Op> taken;
        while (true) {
            taken.clear();
            if (m_queue.PopMany(taken, 256) == 0) break;
            WriteOps(taken);
        }
        FinishWriting();
    } catch (...) {
        WriterFailed();
    }
}

void ManifestDbSnapshotWriter::BeginWriting() {
    if (m_statements) return;
    EnsureSnapshotRowCreated();
    EnsureMetaRecorded();
    m_statements = std::make_unique<Statements>(Statements{
        m_connection.Prepare("INSERT OR IGNORE INTO contents(content_hash, bytes, first_seen_seq) "
                             "VALUES($h, $b, $seq);"),
        m_connection.Prepare("INSERT OR IGNORE INTO content_chunks(content_hash, ord, chunk_id, chunk_len) "
                             "VALUES($h, $o, $id, $len);"),
        m_connection.Prepare(std::string("INSERT INTO trees(tree_hash, entry_count, payload, first_seen_seq) "
                                         "VALUES($h, $c, $p, $seq)") +
                             ManifestDbSchema::kTreeRowConflictClause + ";"),
    });
}

void ManifestDbSnapshotWriter::WriteOps(std::deque<Op>& ops) {
    Statements& statements = *m_statements;
    for (auto& op : ops) {
        if (!m_transaction) {
            m_transaction.emplace(m_connection);
            m_inBatch = 0;
        }
        std::visit(
            [&](auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, ContentOp>) {
                    WriteContent(statements, value);
                } else if constexpr (std::is_same_v<T, TreeOp>) {
                    WriteTree(statements, value);
                } else {
                    WriteTreeSpool(statements, value);
                }
            },
            op);
        if (++m_inBatch >= kBatchSize) {
            m_transaction->Commit();
            m_transaction.reset();
        }
    }
}

void ManifestDbSnapshotWriter::FinishWriting() {
    if (m_transaction) {
        m_transaction->Commit();
        m_transaction.reset();
    }
    m_statements.reset();

    bool hasRoot = false;
    {
        std::lock_guard lock(m_mutex);
        hasRoot = !m_rootTreeHash.empty();
    }
    if (!hasRoot) {
        const std::int64_t seq = m_seq.load();
        if (seq > 0) CleanupSnapshotOwnedArtifacts(seq);
        return;
    }

    // Everything the snapshot references must be on disk, folder entries included, before
    // the row that completes it commits.
    if (m_options.BeforeComplete) m_options.BeforeComplete();
    m_treeStore->SyncCreatedEntries();
    CompleteSnapshotRow();
}

void ManifestDbSnapshotWriter::WriterFailed() noexcept {
    // Nothing here throws: the error in hand is the one the caller gets.
    auto failure = std::current_exception();
    {
        std::lock_guard lock(m_mutex);
        m_failure = failure;
    }
    m_rowOrFailure.notify_all();
    m_failed.store(true);
    m_queue.Close(failure);
    if (m_transaction) {
        try {
            m_transaction->Rollback();
        } catch (...) {
            // the connection rolls an open transaction back when it closes
        }
    }
    m_transaction.reset();
    m_statements.reset();
    DropQueuedOperations();
    const std::int64_t seq = m_seq.load();
    if (seq > 0) CleanupSnapshotOwnedArtifacts(seq);
}

template <typename Step>
void ManifestDbSnapshotWriter::RunHere(Step&& step) {
    if (m_failed.load() || m_finishedHere) return;
    try {
        BeginWriting();
        step();
    } catch (...) {
        WriterFailed();
    }
}

void ManifestDbSnapshotWriter::FinishHere() noexcept {
    std::lock_guard here(m_hereMutex);
    RunHere([this] { FinishWriting(); });
    m_finishedHere = true;
}

void ManifestDbSnapshotWriter::EnsureSnapshotRowCreated() {
    if (m_seq.load() > 0) return;
    SqliteTransaction transaction(m_connection);
    const std::int64_t seq = ManifestDb::InsertPendingSnapshotRow(m_connection, m_space, m_snapshotId, m_version,
                                                                  m_snapshotRootRel, m_isWindows, m_caseSensitive,
                                                                  m_createdUtcTicks);
    transaction.Commit();
    {
        std::lock_guard lock(m_mutex);
        m_seq.store(seq);
    }
    m_rowOrFailure.notify_all();
}

bool ManifestDbSnapshotWriter::WaitForSnapshotRow(const CancellationToken& token) {
    if (m_writesHere) {
        std::lock_guard here(m_hereMutex);
        token.ThrowIfCancellationRequested();
        RunHere([] {});
        return m_seq.load() > 0;
    }
    auto registration = token.Register([this] {
        std::lock_guard lock(m_mutex);
        m_rowOrFailure.notify_all();
    });
    std::unique_lock lock(m_mutex);
    WaitWakingOnInterrupt(m_rowOrFailure, lock,
                          [&] { return m_seq.load() > 0 || m_failure || token.IsCancellationRequested(); });
    if (m_seq.load() > 0) return true;
    if (m_failure) return false;
    throw OperationCanceledError();
}

void ManifestDbSnapshotWriter::EnsureMetaRecorded() noexcept {
    try {
        std::string name;
        {
            std::lock_guard lock(m_mutex);
            name = m_hashTypeName;
        }
        if (name.empty() && m_tripwireHasher) name = TypeNameOf(*m_tripwireHasher);
        auto insert = m_connection.Prepare("INSERT OR IGNORE INTO meta(key, value) VALUES($k, $v);");
        auto put = [&insert](const char* key, const std::string& value) {
            insert.Reset();
            insert.Bind("$k", key);
            insert.Bind("$v", value);
            insert.Run();
        };
        if (!name.empty()) {
            put("hash.content.type", name);
            put("hash.tree.type", name);
            put("hash.chunk_id.type", name);
        }
        put("name.case_sensitive.windows", "0");
        put("name.case_sensitive.linux", "1");
        put("unicode.normalize", "none");
    } catch (...) {
        // Facts for people reading the database; nothing depends on them.
    }
}

void ManifestDbSnapshotWriter::WriteContent(Statements& statements, const ContentOp& op) {
    const std::int64_t seq = m_seq.load();
    auto& insert = statements.InsertContent;
    insert.Reset();
    insert.Bind("$h", op.ContentHash);
    insert.Bind("$b", op.Bytes);
    insert.Bind("$seq", seq);
    insert.Run();
    if (m_connection.Changes() == 0) return;  // first recorded earlier: keeps its chunk list

    m_newContentCount.fetch_add(1);
    m_newContentBytes.fetch_add(op.Bytes);
    auto& chunk = statements.InsertChunk;
    for (std::size_t i = 0; i < op.Chunks.size(); ++i) {
        chunk.Reset();
        chunk.Bind("$h", op.ContentHash);
        chunk.Bind("$o", static_cast<std::int64_t>(i));
        chunk.Bind("$id", op.Chunks[i].ChunkId);
        chunk.Bind("$len", static_cast<std::int64_t>(op.Chunks[i].Length));
        chunk.Run();
    }
}

void ManifestDbSnapshotWriter::WriteTree(Statements& statements, const TreeOp& op) {
    static const std::uint8_t kNoPayload = 0;
    std::span<const std::uint8_t> rowPayload(op.Payload);
    if (op.Payload.size() > kMaxInlinePayloadBytes) {
        const auto result = m_treeStore->StoreTreeDetailed(op.TreeHash, op.Payload);
        if (result.Created) m_createdTreeObjects.push_back(op.TreeHash);
        rowPayload = std::span<const std::uint8_t>(&kNoPayload, 0);
    }
    auto& insert = statements.InsertTree;
    insert.Reset();
    insert.Bind("$h", op.TreeHash);
    insert.Bind("$c", static_cast<std::int64_t>(op.EntryCount));
    insert.BindBlob("$p", rowPayload);
    insert.Bind("$seq", m_seq.load());
    insert.Run();
}

void ManifestDbSnapshotWriter::WriteTreeSpool(Statements& statements, const TreeSpoolOp& op) {
    static const std::uint8_t kNoPayload = 0;
    const auto result = m_treeStore->StoreTreeFromFileDetailed(op.TreeHash, op.SpoolFilePath);
    if (result.Created) m_createdTreeObjects.push_back(op.TreeHash);
    auto& insert = statements.InsertTree;
    insert.Reset();
    insert.Bind("$h", op.TreeHash);
    insert.Bind("$c", static_cast<std::int64_t>(op.EntryCount));
    insert.BindBlob("$p", std::span<const std::uint8_t>(&kNoPayload, 0));
    insert.Bind("$seq", m_seq.load());
    insert.Run();
    DeleteFileQuietly(op.SpoolFilePath);
}

void ManifestDbSnapshotWriter::CompleteSnapshotRow() {
    const std::int64_t seq = m_seq.load();
    std::optional<std::string> algorithm;
    std::optional<std::string> hash;
    if (m_tripwireHasher) {
        try {
            auto tripwire = ManifestDbTripwire::ComputeNewFileContentHash(m_connection, *m_tripwireHasher, seq);
            algorithm = std::move(tripwire.Algorithm);
            hash = std::move(tripwire.Hash);
        } catch (...) {
            // The snapshot completes without a tripwire; verification reports the gap.
        }
    }
    std::string rootTreeHash;
    std::int64_t files = 0, dirs = 0, links = 0, bytes = 0;
    {
        std::lock_guard lock(m_mutex);
        rootTreeHash = m_rootTreeHash;
        files = m_fileCount.load();
        dirs = m_dirCount.load();
        links = m_symlinkCount.load();
        bytes = m_totalBytes.load();
    }
    auto update = m_connection.Prepare(
        "UPDATE snapshots SET status=" + ToSql(ManifestSnapshotStatus::Complete) +
        ", root_tree_hash=$rth, file_count=$fc, dir_count=$dc, symlink_count=$sc, total_bytes=$tb, "
        "new_file_content_hash_alg=$alg, new_file_content_hash=$hash, "
        "new_file_content_count=$ncc, new_file_content_bytes=$ncb WHERE seq=$seq;");
    update.Bind("$rth", rootTreeHash);
    update.Bind("$fc", files);
    update.Bind("$dc", dirs);
    update.Bind("$sc", links);
    update.Bind("$tb", bytes);
    update.Bind("$alg", algorithm);
    update.Bind("$hash", hash);
    update.Bind("$ncc", m_newContentCount.load());
    update.Bind("$ncb", m_newContentBytes.load());
    update.Bind("$seq", seq);
    update.Run();
}

void ManifestDbSnapshotWriter::CleanupSnapshotOwnedArtifacts(std::int64_t seq) noexcept {
    // The row is still pending: the clean-up of pending snapshots removes it with everything first
    // seen in it, under the same checks as a clean-up at open. When it refuses or fails, the row
    // stays pending for the next open.
    try {
        ManifestDb::CleanupIncompleteSnapshots(m_connection, seq);
    } catch (...) {
        // the row stays pending; the next open removes it
    }
    // Objects this writer created whose rows never committed (a rolled-back batch) go too, unless
    // a row of any snapshot refers to them. Without memory for this, they stay for gc.
    try {
        const StoreFolder folder(m_treeStoreRoot);
        for (const auto& hash : m_createdTreeObjects) {
            bool named = true;
            try {
                auto probe = m_connection.Prepare("SELECT 1 FROM trees WHERE tree_hash=$h LIMIT 1;");
                probe.Bind("$h", hash);
                named = probe.Step();
            } catch (...) {
                continue;  // unknown: kept
            }
            if (named) continue;
            const auto path = KavelPaths::TryGetTreeObjectPath(m_treeStoreRoot, hash);
            if (path) folder.TryRemoveFile(*path);
        }
    } catch (...) {
        // objects that stay are unreferenced; gc removes them
    }
}

void ManifestDbSnapshotWriter::DropQueuedOperations() noexcept {
    try {
        std::deque<Op> rest;
        while (m_queue.PopMany(rest, 1024) > 0) {
            for (const auto& op : rest) {
                if (const auto* spool = std::get_if<TreeSpoolOp>(&op)) DeleteFileQuietly(spool->SpoolFilePath);
            }
            rest.clear();
        }
    } catch (...) {
        // spool files that stay are never read again
    }
}

} // namespace kavel
