#pragma once
// manifest.db opened for writing. Opening runs, in order: the connection pragmas, the schema
// (tables, indexes, meta facts, the trees.first_seen_seq column), the clean-up of snapshots a dead
// run left pending, and the move of older deleted rows into snapshot_tombstones; the last two only
// when ix_snapshots_not_complete names a row that is not complete (one lookup, whatever the number
// of snapshots).
//
// A database whose schema version this program does not know is refused before anything is
// written to it when it holds snapshot records (opening would otherwise relabel them).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/IIncrementalHasher.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSnapshotWriter.h"

namespace kavel {

// What fuse needs to know of a snapshot row.
struct ManifestSnapshotForFuse {
    std::string Version;
    std::optional<std::string> RootTreeHash;
    int Status = 0;
    bool IsWindows = false;
    bool CaseSensitive = false;
};

// Owns its connection. One logical operation at a time; while a snapshot writer is open only the
// writer's thread uses the connection, and the writer must be destroyed before this object.
class ManifestDb {
public:
    // Opens (creating the folder and the database when needed) and prepares the database.
    // Throws ArgumentNullError "dbPath" for a blank path, InvalidDataError for an unknown schema
    // version on a database holding snapshots, ManifestDamagedError when the clean-up runs and
    // its check fails, SqliteError for database failures, OperationCanceledError.
    static ManifestDb Open(const std::string& dbPath, const CancellationToken& token = {});

    ManifestDb(ManifestDb&&) noexcept = default;
    ManifestDb& operator=(ManifestDb&&) noexcept = default;
    ManifestDb(const ManifestDb&) = delete;
    ManifestDb& operator=(const ManifestDb&) = delete;
    ~ManifestDb();

    // Starts the background writer of one new snapshot on this database's connection.
    // snapshotIdRoot is the snapshot's folder (absolute, or relative to the workspace root).
    // Throws ObjectDisposedError "ManifestDb" after Dispose.
    std::unique_ptr<ManifestDbSnapshotWriter> BeginSnapshotWriter(
        const std::string& workspaceRoot, const std::string& space, const std::string& snapshotId,
        const std::string& snapshotIdRoot, const std::string& version, std::int64_t createdUtcTicks, bool isWindows,
        std::unique_ptr<IIncrementalHasher> tripwireHasher, ManifestDbSnapshotWriter::Options options = {});

    // Closes the connection; later calls do nothing.
    void Dispose() noexcept;
    bool IsDisposed() const noexcept { return m_connection == nullptr; }

    // The open connection. Throws ObjectDisposedError "ManifestDb" after Dispose.
    SqliteConnection& Connection();
    const std::string& DbPath() const noexcept { return m_dbPath; }

    // Whether a snapshots row of any status has this space and id.
    bool SnapshotIdExists(const std::string& space, const std::string& snapshotId);
    // Throws InvalidOperationError "Snapshot not found in manifest.db. seq=<seq>." for a missing row.
    ManifestSnapshotForFuse ReadSnapshotForFuse(std::int64_t seq);

    // Creates a new complete snapshot whose root tree merges the root trees of the complete
    // snapshots leftSeq and rightSeq (left wins; folders on both sides merge). The row is committed
    // pending first, then afterPendingRow runs (when given), then one transaction merges and
    // completes it; whatever fails after the pending row removes it again, and a run that dies
    // leaves it to the next open's clean-up. Until the merge commits, the row stays pending (status 0).
    // Returns (new snapshot id, seq). Cancellation (tested throughout the merge) throws
    // OperationCanceledError and commits nothing. Defined in ManifestDbFuse.cpp; the checks and
    // their messages are listed there.
    std::pair<std::string, std::int64_t> FuseSnapshots(const std::string& outputSpace, const std::string& newSnapshotId,
                                                       const std::string& snapshotRootRel, std::int64_t createdUtcTicks,
                                                       std::int64_t leftSeq, std::int64_t rightSeq,
                                                       const std::string& version,
                                                       const std::function<void()>& afterPendingRow = {},
                                                       const CancellationToken& token = {});

    // ---- the steps of opening, usable on any connection -------------------------------------

    // Runs the schema statements and the trees.first_seen_seq upgrade in one transaction.
    static void ApplySchema(SqliteConnection& connection);
    // Where CreateDurably makes a new database before it moves it to dbPath: dbPath + ".new".
    static std::string NewDatabasePath(const std::string& dbPath);
    // Makes the database at dbPath, where none stands, with its schema in place from the start: in
    // NewDatabasePath (what a run cut short left there removed first), committed and flushed, in
    // write-ahead-log mode, then moved to dbPath without replacing and the folder flushed. A power
    // cut leaves no database at dbPath or one with every table, never one without them.
    static void CreateDurably(const std::string& dbPath);
    // True when a meta table exists whose "schema_version" is missing, not text, not a 32-bit
    // number, or a number other than 1. Reads the table's rows themselves, never its key index.
    static bool NeedsRebuild(SqliteConnection& connection);
    // The refusal of a database that NeedsRebuild: "manifest.db has schema version '<value>', which
    // this version of kavel cannot write (it writes schema version 1); the database was left
    // unchanged." (missing or NULL in place of the quoted value when there is none).
    static std::string OtherSchemaVersionMessage(SqliteConnection& connection);
    // A database that is there but cannot be looked at (a manifests folder the user may not read):
    // "manifest.db cannot be read: <dbPath> (<cause of errorNumber>)." ("permission denied").
    static std::string CannotBeReadMessage(const std::string& dbPath, int errorNumber);
    // The test every command that works on a workspace passes first: the refusal message when the
    // database at dbPath is of another schema version (NeedsRebuild); nothing when the file does not
    // exist, is of this version, or predates the meta table (Open upgrades such a one). Reads
    // without writing anything: a read-only connection, which leaves no companion file beside a
    // database that has none. SQLite's errors reach the caller.
    static std::optional<std::string> FindOtherSchemaVersion(const std::string& dbPath);
    static void EnsureTreesFirstSeenSeqColumn(SqliteConnection& connection);
    // PRAGMA table_info; the column name compared ignoring case.
    static bool ColumnExists(SqliteConnection& connection, const std::string& table, const std::string& column);
    // Removes every pending snapshot row (with onlySeq, only that row when it is still pending) with
    // the contents, chunk lists and trees first seen in it, in one transaction that first removes
    // the snapshot folders .kavel/snapshots/<space>/<id>/ the rows name (best effort, when the
    // database lies in a workspace); then their external tree objects. Every removal of what a
    // snapshot that did not complete wrote goes through here: the open's clean-up, the snapshot
    // writer's and fuse's own. The transaction begins with the check of the snapshot tables
    // (ManifestTablesCheck) and reads the pending rows from the table, not from an index; when
    // the indexes name rows first seen in them, the check of every table comes next. A failed
    // check throws ManifestDamagedError, and nothing is removed. Returns the number of pending
    // snapshots removed.
    static std::size_t CleanupIncompleteSnapshots(SqliteConnection& connection,
                                                  std::optional<std::int64_t> onlySeq = std::nullopt,
                                                  const CancellationToken& token = {});
    // The same on the existing database at dbPath, for commands that remove what a killed save or
    // fuse left without opening the database for writing: always the check of the snapshot
    // tables, then the clean-up when a pending row exists (nothing when the file or its snapshots
    // table is missing; a database of another schema version is only checked).
    static std::size_t CleanupIncompleteSnapshots(const std::string& dbPath, const CancellationToken& token);
    // Moves rows with status 2 into snapshot_tombstones. Never fails.
    static void MigrateLegacySnapshotTombstones(SqliteConnection& connection) noexcept;

    // Inserts a pending snapshots row inside the caller's transaction and returns its seq.
    static std::int64_t InsertPendingSnapshotRow(SqliteConnection& connection, const std::string& space,
                                                 const std::string& snapshotId, const std::string& version,
                                                 const std::string& snapshotRootRel, bool isWindows,
                                                 bool caseSensitive, std::int64_t createdUtcTicks);

    // "<dir of dir of dbPath>/trees"; nothing when a parent is missing.
    static std::optional<std::string> TryGetTreeStoreRootFromDbPath(const std::string& dbPath);
    // The workspace root when dbPath is <root>/.kavel/store/manifests/<file>; nothing otherwise.
    static std::optional<std::string> TryGetWorkspaceRootFromDbPath(const std::string& dbPath);
    // Deletes the tree object files of the hashes under treeStoreRoot (or, when it is blank, the
    // root derived from the connection's database path). Errors are ignored file by file.
    static void CleanupExternalTreeFilesBestEffort(const std::string& treeStoreRoot, SqliteConnection& connection,
                                                   const std::vector<std::string>& treeHashes) noexcept;

private:
    ManifestDb(std::unique_ptr<SqliteConnection> connection, std::string dbPath);

    std::unique_ptr<SqliteConnection> m_connection;  // null once disposed
    std::string m_dbPath;
};

} // namespace kavel
