// ManifestDb::FuseSnapshots: the checks, the one transaction and the clean-up of a fuse.
//
// Checks before anything is written, each an InvalidOperationError unless noted:
//   ObjectDisposedError "ManifestDb"; ArgumentNullError "outputSpace" / "newSnapshotId";
//   ArgumentOutOfRangeError "leftSeq" / "rightSeq" below 1; a missing row; a side not complete
//   ("Left/Right snapshot is not finalized (status=<s>). seq=<n>."); a side without a root tree;
//   different is_windows or case_sensitive flags; an existing (space, id).
// Then the pending row is inserted and committed, and the caller's afterPendingRow runs (the command
// creates the snapshot's folder there); a run killed from here on leaves a pending row, which the
// next open's clean-up of pending snapshots removes with its folder. One transaction then merges
// the trees (TreeFuseMerger), completes the row and commits. On failure that transaction rolls back
// (every tree row it inserted disappears), the tree object files the merge created are deleted,
// and the pending row goes with its folder through the same clean-up.

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/TreeFuseMerger.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"

namespace kavel {

namespace {

const char* BoolText(bool value) { return value ? "True" : "False"; }

bool IsDirectory(const std::string& path) {
    auto status = posix::Stat(path);
    return status && status->kind == posix::FileKind::Directory;
}

// <parent of the tree store's parent>/tmp (.kavel/tmp in a workspace), else the system temporary
// folder's kavel_tmp.
std::string FuseTempRoot(const std::string& treeStoreRoot) {
    const std::string store = PathText::GetDirectoryName(treeStoreRoot);
    const std::string kavel = store.empty() ? std::string() : PathText::GetDirectoryName(store);
    if (!store.empty() && !kavel.empty() && IsDirectory(store) && IsDirectory(kavel)) {
        return PathText::Combine(kavel, "tmp");
    }
    return PathText::Combine(posix::TempDirectory(), "kavel_tmp");
}

} // namespace

std::pair<std::string, std::int64_t> ManifestDb::FuseSnapshots(const std::string& outputSpace,
                                                              const std::string& newSnapshotId,
                                                              const std::string& snapshotRootRel,
                                                              std::int64_t createdUtcTicks, std::int64_t leftSeq,
                                                              std::int64_t rightSeq, const std::string& version,
                                                              const std::function<void()>& afterPendingRow,
                                                              const CancellationToken& token) {
    if (!m_connection) throw ObjectDisposedError("ManifestDb");
    if (TextUtil::IsBlank(outputSpace)) throw ArgumentNullError("outputSpace");
    if (TextUtil::IsBlank(newSnapshotId)) throw ArgumentNullError("newSnapshotId");
    if (leftSeq < 1) throw ArgumentOutOfRangeError("leftSeq");
    if (rightSeq < 1) throw ArgumentOutOfRangeError("rightSeq");

    const std::string rootRel = ManifestDbPath::NormalizeRelPath(snapshotRootRel);
    const auto left = ReadSnapshotForFuse(leftSeq);
    const auto right = ReadSnapshotForFuse(rightSeq);
    if (!IsCompleteStatus(left.Status)) {
        throw InvalidOperationError("Left snapshot is not finalized (status=" + std::to_string(left.Status) +
                                    "). seq=" + std::to_string(leftSeq) + ".");
    }
    if (!IsCompleteStatus(right.Status)) {
        throw InvalidOperationError("Right snapshot is not finalized (status=" + std::to_string(right.Status) +
                                    "). seq=" + std::to_string(rightSeq) + ".");
    }
    if (!left.RootTreeHash || TextUtil::IsBlank(*left.RootTreeHash)) {
        throw InvalidOperationError("Left snapshot does not have root_tree_hash. seq=" + std::to_string(leftSeq) + ".");
    }
    if (!right.RootTreeHash || TextUtil::IsBlank(*right.RootTreeHash)) {
        throw InvalidOperationError("Right snapshot does not have root_tree_hash. seq=" + std::to_string(rightSeq) +
                                    ".");
    }
    if (left.IsWindows != right.IsWindows) {
        throw InvalidOperationError(
            std::string("Cannot fuse snapshots created with different path-key normalization (is_windows mismatch). ") +
            "left.is_windows=" + BoolText(left.IsWindows) + ", right.is_windows=" + BoolText(right.IsWindows) + ".");
    }
    if (left.CaseSensitive != right.CaseSensitive) {
        throw InvalidOperationError(
            std::string("Cannot fuse snapshots created with different case sensitivity rules (case_sensitive mismatch). ") +
            "left.case_sensitive=" + BoolText(left.CaseSensitive) + ", right.case_sensitive=" +
            BoolText(right.CaseSensitive) + ".");
    }
    if (SnapshotIdExists(outputSpace, newSnapshotId)) {
        throw InvalidOperationError("Snapshot already exists in manifest.db: space='" + outputSpace + "', id='" +
                                    newSnapshotId + "'.");
    }
    std::string chosenVersion = !version.empty() ? version : !left.Version.empty() ? left.Version : right.Version;

    SqliteConnection& connection = *m_connection;
    std::int64_t seq = 0;
    {
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        seq = InsertPendingSnapshotRow(connection, outputSpace, newSnapshotId, chosenVersion, rootRel, left.IsWindows,
                                       left.CaseSensitive, createdUtcTicks);
        transaction.Commit();
    }
    try {
        if (afterPendingRow) afterPendingRow();
        Blake3HashCalculator calculator;
        auto hasher = calculator.CreateIncrementalHasher();
        const auto treeStoreRoot = TryGetTreeStoreRootFromDbPath(m_dbPath);
        if (!treeStoreRoot) throw InvalidOperationError("Cannot derive tree store root from manifest.db path.");
        ZstdTreeObjectStore treeStore(*treeStoreRoot, 4);
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        TreeFuseMerger merger(&connection, &transaction, left.CaseSensitive, hasher.get(), &treeStore,
                              FuseTempRoot(*treeStoreRoot), token);
        try {
            const auto result = merger.FuseRootTrees(*left.RootTreeHash, *right.RootTreeHash);
            // Tree objects must be durable before the row that references them commits.
            treeStore.SyncCreatedEntries();
            token.ThrowIfCancellationRequested();
            auto update = connection.Prepare(
                "UPDATE snapshots SET status=" + ToSql(ManifestSnapshotStatus::Complete) +
                ", root_tree_hash=$rth, file_count=$fc, dir_count=$dc, symlink_count=$sc, total_bytes=$tb, "
                "new_file_content_hash_alg=NULL, new_file_content_hash=NULL, new_file_content_count=0, "
                "new_file_content_bytes=0 WHERE seq=$seq;");
            update.Bind("$rth", result.TreeHash);
            update.Bind("$fc", result.Stats.Files);
            update.Bind("$dc", result.Stats.Dirs);
            update.Bind("$sc", result.Stats.Symlinks);
            update.Bind("$tb", result.Stats.Bytes);
            update.Bind("$seq", seq);
            update.Run();
            update = SqliteStatement();
            merger.Dispose();
            transaction.Commit();
        } catch (...) {
            merger.Dispose();
            transaction.Rollback();
            merger.CleanupNewExternalTreeFilesBestEffort();
            throw;
        }
    } catch (...) {
        try {
            CleanupIncompleteSnapshots(connection, seq);
        } catch (...) {
            // The row stays pending; the next open removes it.
        }
        throw;
    }
    return {newSnapshotId, seq};
}

} // namespace kavel
