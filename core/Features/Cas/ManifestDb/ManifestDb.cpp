// manifest.db for writing.
//
// Open:
//   1. reject a blank path, create the folder (flushed into its parent); where there is no
//      database yet, make one with the schema beside it, flush it and move it into place
//      (CreateDurably); open the connection;
//   2. refuse a database of an unknown schema version that holds snapshot records (nothing has
//      been written yet: no pragma that changes the file has run);
//   3. the pragmas foreign_keys, journal_mode=WAL, temp_store=MEMORY, busy_timeout=5000, in this
//      order (synchronous stays FULL, as every connection opened for writing has it: each commit, the
//      one that completes a snapshot or removes one included, is on the disk when it returns);
//   4. ApplySchema; 5. CleanupIncompleteSnapshots; 6. MigrateLegacySnapshotTombstones; steps 5 and
//      6 only when the index of rows that are not complete names one.

#include "core/Features/Cas/ManifestDb/ManifestDb.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Fs/StoreFolder.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"

namespace kavel {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The folder part of a '/'-separated path; nothing when there is none.
std::optional<std::string> ParentDirectory(const std::string& path) {
    std::string_view view(path);
    while (view.size() > 1 && view.ends_with('/')) view.remove_suffix(1);
    const auto slash = view.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return view.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
    return std::string(view.substr(0, slash));
}

std::string_view LastComponent(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string QuoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

struct PendingSnapshot {
    std::string Space;
    std::string SnapshotId;
};

// Removes the folders that dead runs created for their snapshots, best effort.
void RemovePendingSnapshotFolders(const std::string& dbPath, const std::vector<PendingSnapshot>& pending) noexcept {
    if (pending.empty()) return;
    try {
        const auto root = ManifestDb::TryGetWorkspaceRootFromDbPath(dbPath);
        if (!root) return;
        for (const auto& snapshot : pending) {
            try {
                // The path builder refuses names that are blank, hold a separator, or are "." or
                // "..", so a damaged row cannot point the removal outside its space folder; no link
                // on the way from the workspace root is followed.
                const std::string folder = KavelPaths::GetSnapshotIdPath(*root, snapshot.Space, snapshot.SnapshotId);
                SafeFs::DeleteTreeBelow(*root, folder);
            } catch (...) {
                // Left in place; nothing refers to it any more.
            }
        }
    } catch (...) {
        // no workspace root to find: the folders stay; nothing refers to them any more
    }
}

// Whether ix_snapshots_not_complete names a row, or cannot be read (then the full clean-up, with
// its check, decides).
bool MayHoldUnfinishedSnapshots(SqliteConnection& connection) noexcept {
    try {
        return connection
                   .QueryInt64("SELECT EXISTS(SELECT 1 FROM snapshots INDEXED BY ix_snapshots_not_complete "
                               "WHERE status <> " + ToSql(ManifestSnapshotStatus::Complete) + ");")
                   .value_or(1) != 0;
    } catch (...) {
        return true;
    }
}

bool HoldsSnapshotRecords(SqliteConnection& connection) {
    for (const char* table : {"snapshots", "snapshot_tombstones"}) {
        if (!connection.TableExists(table)) continue;
        const auto any = connection.QueryInt64(std::string("SELECT EXISTS(SELECT 1 FROM ") + table + ");");
        if (any.value_or(0) != 0) return true;
    }
    return false;
}

} // namespace

// ------------------------------------------------------------------------------------------------
// Lifetime

ManifestDb::ManifestDb(std::unique_ptr<SqliteConnection> connection, std::string dbPath)
    : m_connection(std::move(connection)), m_dbPath(std::move(dbPath)) {}

ManifestDb::~ManifestDb() { Dispose(); }

void ManifestDb::Dispose() noexcept {
    if (m_connection) {
        m_connection->Close();
        m_connection.reset();
    }
}

SqliteConnection& ManifestDb::Connection() {
    if (!m_connection) throw ObjectDisposedError("ManifestDb");
    return *m_connection;
}

ManifestDb ManifestDb::Open(const std::string& dbPath, const CancellationToken& token) {
    if (TextUtil::IsBlank(dbPath)) throw ArgumentNullError("dbPath");
    if (auto parent = ParentDirectory(dbPath)) posix::MakeDirectories(*parent, 0755, posix::FlushNewEntry);
    if (!posix::Lstat(dbPath)) CreateDurably(dbPath);

    auto connection = std::make_unique<SqliteConnection>(SqliteConnection::Open(dbPath, SqliteOpenMode::ReadWriteCreate));
    connection->Execute("PRAGMA foreign_keys=ON;");
    connection->SetBusyTimeout(kBusyTimeoutMs);
    if (NeedsRebuild(*connection) && HoldsSnapshotRecords(*connection)) {
        throw InvalidDataError(OtherSchemaVersionMessage(*connection));
    }
    connection->Execute("PRAGMA journal_mode=WAL;");
    connection->Execute("PRAGMA temp_store=MEMORY;");
    connection->Execute("PRAGMA busy_timeout=5000;");
    // A save inserts contents and chunk lists in hash order, which is random: with the default page
    // cache of 2 MB the indexes' pages are written out and read back many times per transaction.
    connection->Execute("PRAGMA cache_size=-32768;");

    ApplySchema(*connection);
    // Both steps below read every row of snapshots; their work is the rows that are not plainly
    // complete, which ix_snapshots_not_complete holds alone. When it names none there is nothing to
    // remove or move, and each save stays as cheap at 50,000 snapshots as at 1,000. An index that
    // hides such a row only leaves it where it is (gc's own clean-up reads the table); one that
    // names a row the table does not hold leads to the full clean-up, whose check refuses.
    if (MayHoldUnfinishedSnapshots(*connection)) {
        CleanupIncompleteSnapshots(*connection, std::nullopt, token);
        MigrateLegacySnapshotTombstones(*connection);
    }
    return ManifestDb(std::move(connection), dbPath);
}

std::unique_ptr<ManifestDbSnapshotWriter> ManifestDb::BeginSnapshotWriter(
    const std::string& workspaceRoot, const std::string& space, const std::string& snapshotId,
    const std::string& snapshotIdRoot, const std::string& version, std::int64_t createdUtcTicks, bool isWindows,
    std::unique_ptr<IIncrementalHasher> tripwireHasher, ManifestDbSnapshotWriter::Options options) {
    if (!m_connection) throw ObjectDisposedError("ManifestDb");
    return std::make_unique<ManifestDbSnapshotWriter>(*m_connection, workspaceRoot, space, snapshotId, snapshotIdRoot,
                                                      version, createdUtcTicks, isWindows, std::move(tripwireHasher),
                                                      std::move(options));
}

// ------------------------------------------------------------------------------------------------
// Schema

std::string ManifestDb::NewDatabasePath(const std::string& dbPath) { return dbPath + ".new"; }

void ManifestDb::CreateDurably(const std::string& dbPath) {
    const std::string newPath = NewDatabasePath(dbPath);
    // What a run cut short while it made the new database left.
    for (const char* companion : {"", "-journal", "-wal", "-shm"}) posix::RemoveFile(newPath + companion);
    {
        // A rollback journal and a full sync: the commit of the schema is on disk once it returns,
        // and so is the switch to the write-ahead log that every later connection uses.
        SqliteConnection connection = SqliteConnection::Open(newPath, SqliteOpenMode::ReadWriteCreate);
        connection.Execute("PRAGMA synchronous=FULL;");
        ApplySchema(connection);
        connection.Execute("PRAGMA journal_mode=WAL;");
        connection.Close();
    }
    {
        const posix::UniqueFd file = posix::OpenFile(newPath, posix::OpenMode::Read, 0644, posix::FollowLinks::No);
        posix::Fsync(file.Get(), newPath);
    }
    // Another run that made it first (none does under the repository lock) has the same schema.
    if (posix::RenameNoReplace(newPath, dbPath) == posix::RenameResult::TargetExists) {
        posix::RemoveFile(newPath);
        return;
    }
    if (auto parent = ParentDirectory(dbPath)) posix::FsyncDirectory(*parent);
}

bool ManifestDb::NeedsRebuild(SqliteConnection& connection) {
    if (!connection.QueryInt64("SELECT 1 FROM sqlite_master WHERE type='table' AND name='meta' LIMIT 1;")) return false;
    // The table's own rows: a damaged page of its key index could name another row (one holding 1),
    // or a second "schema_version" row that the key's uniqueness no longer keeps out. Every such row
    // must say 1.
    auto statement =
        connection.Prepare("SELECT value, typeof(value) FROM meta NOT INDEXED WHERE key='schema_version';");
    bool found = false;
    while (statement.Step()) {
        found = true;
        if (statement.GetText(1) != "text") return true;
        const auto version = TextUtil::TryParseInt32(statement.GetText(0));
        if (!version || *version != kManifestSchemaVersion) return true;
    }
    return !found;
}

std::string ManifestDb::OtherSchemaVersionMessage(SqliteConnection& connection) {
    std::string stored = "missing";
    // As NeedsRebuild reads it; of several rows, one that is not plainly 1 first.
    auto statement = connection.Prepare("SELECT value FROM meta NOT INDEXED WHERE key='schema_version' "
                                        "ORDER BY typeof(value) = 'text' AND value = '1' LIMIT 1;");
    if (statement.Step()) stored = statement.IsNull(0) ? "NULL" : "'" + statement.GetText(0) + "'";
    return "manifest.db has schema version " + stored +
           ", which this version of kavel cannot write (it writes schema version " +
           std::to_string(kManifestSchemaVersion) + "); the database was left unchanged.";
}

std::string ManifestDb::CannotBeReadMessage(const std::string& dbPath, int errorNumber) {
    return "manifest.db cannot be read: " + dbPath + " (" + posix::ErrnoCause(errorNumber) + ").";
}

std::optional<std::string> ManifestDb::FindOtherSchemaVersion(const std::string& dbPath) {
    if (!posix::Lstat(dbPath)) return std::nullopt;
    // A read-only connection to a database in write-ahead-log mode creates the log and its index
    // when they are missing, and leaves them behind. Without a log or a rollback journal beside it
    // the file holds every committed row, so it is read as it stands, as safely as the open makes it.
    const bool journaled = posix::Lstat(dbPath + "-wal") || posix::Lstat(dbPath + "-journal");
    auto connection =
        SqliteConnection::Open(dbPath, journaled ? SqliteOpenMode::ReadOnly : SqliteOpenMode::ReadOnlyAsStored);
    // As long as the commands' own connections wait for another program's lock: a test that gave up
    // sooner would let a command go on to read the store the test could not.
    connection.SetBusyTimeout(5000);
    if (!NeedsRebuild(connection)) return std::nullopt;
    return OtherSchemaVersionMessage(connection);
}

void ManifestDb::ApplySchema(SqliteConnection& connection) {
    // A database of another schema version holding no snapshot is taken over as version 1; one
    // holding snapshots never reaches this point through Open.
    SqliteTransaction transaction(connection);
    for (const auto& statement : ManifestDbSchema::Statements()) connection.Execute(statement);
    EnsureTreesFirstSeenSeqColumn(connection);
    transaction.Commit();
}

void ManifestDb::EnsureTreesFirstSeenSeqColumn(SqliteConnection& connection) {
    if (!ColumnExists(connection, "trees", "first_seen_seq")) {
        connection.Execute("ALTER TABLE trees ADD COLUMN first_seen_seq INTEGER NULL;");
    }
    connection.Execute("CREATE INDEX IF NOT EXISTS ix_trees_first_seen ON trees(first_seen_seq, tree_hash);");
}

bool ManifestDb::ColumnExists(SqliteConnection& connection, const std::string& table, const std::string& column) {
    for (const std::string& name : connection.TableColumns(table)) {
        if (TextUtil::EqualsOrdinalIgnoreCase(name, column)) return true;
    }
    return false;
}

// ------------------------------------------------------------------------------------------------
// Clean-up and migration

std::size_t ManifestDb::CleanupIncompleteSnapshots(SqliteConnection& connection, std::optional<std::int64_t> onlySeq,
                                                   const CancellationToken& token) {
    std::vector<std::string> externalTrees;
    std::size_t removed = 0;
    {
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        // Nothing is removed on the word of a damaged table or index; the pending rows are read
        // from the table itself.
        ManifestTablesCheck::Require(connection, ManifestTableSet::Snapshots, token);
        std::vector<std::int64_t> seqs;
        std::vector<PendingSnapshot> pending;
        {
            auto statement = connection.Prepare(
                "SELECT seq, space, snapshot_id FROM snapshots NOT INDEXED WHERE status = " +
                ToSql(ManifestSnapshotStatus::Pending) +
                (onlySeq ? " AND seq = $seq;" : ";"));
            if (onlySeq) statement.Bind("$seq", *onlySeq);
            while (statement.Step()) {
                seqs.push_back(statement.GetInt64(0));
                if (statement.IsNull(1) || statement.IsNull(2)) continue;
                pending.push_back({statement.GetText(1), statement.GetText(2)});
            }
        }
        if (seqs.empty()) {
            transaction.Commit();
            return 0;
        }
        std::string pendingSeqs;
        for (const std::int64_t seq : seqs) {
            if (!pendingSeqs.empty()) pendingSeqs += ", ";
            pendingSeqs += std::to_string(seq);
        }
        // The rows first seen in a pending snapshot are found through the first_seen indexes, and a
        // content's deletion reaches its chunk list through the content_chunks keys: when the
        // indexes name such rows, those tables must agree with their indexes before anything
        // goes. When they name none, nothing is removed from those tables (a damaged index that
        // hides rows leaves them as rows no snapshot names), and a run that wrote no row of its
        // own, like an autosave that found nothing new, pays for no check.
        const bool ownsRows =
            connection
                .QueryInt64("SELECT EXISTS(SELECT 1 FROM contents WHERE first_seen_seq IN (" + pendingSeqs +
                            ")) OR EXISTS(SELECT 1 FROM trees WHERE first_seen_seq IN (" + pendingSeqs + "));")
                .value_or(0) != 0;
        if (ownsRows) {
            ManifestTablesCheck::Require(connection, ManifestTableSet::All, token);
            auto statement = connection.Prepare("SELECT tree_hash FROM trees WHERE first_seen_seq IN (" + pendingSeqs +
                                                ") AND length(payload)=0;");
            while (statement.Step()) {
                if (!statement.IsNull(0)) externalTrees.push_back(statement.GetText(0));
            }
        }
        // The folders go before their rows: a run killed in between leaves rows that the next
        // clean-up finds again, never a folder that no row names.
        RemovePendingSnapshotFolders(connection.Path(), pending);
        if (ownsRows) {
            connection.Execute("DELETE FROM contents WHERE first_seen_seq IN (" + pendingSeqs + ");");
            connection.Execute("DELETE FROM trees WHERE first_seen_seq IN (" + pendingSeqs + ");");
        }
        connection.Execute("DELETE FROM snapshots WHERE seq IN (" + pendingSeqs + ");");
        transaction.Commit();
        removed = seqs.size();
    }
    CleanupExternalTreeFilesBestEffort({}, connection, externalTrees);
    return removed;
}

std::size_t ManifestDb::CleanupIncompleteSnapshots(const std::string& dbPath, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    if (!posix::Lstat(dbPath)) return 0;
    {
        // Only a pending row opens the database for writing (it may be write-protected, or its disk
        // full), and only a database of the schema this program writes; the clean-up checks again
        // in its transaction.
        SqliteConnection reader = SqliteConnection::Open(dbPath, SqliteOpenMode::ReadOnly);
        reader.SetBusyTimeout(kBusyTimeoutMs);
        if (!reader.TableExists("snapshots")) return 0;
        ManifestTablesCheck::Require(reader, ManifestTableSet::Snapshots, token);
        if (NeedsRebuild(reader) || !ColumnExists(reader, "snapshots", "status")) return 0;
        if (!reader.QueryInt64("SELECT 1 FROM snapshots NOT INDEXED WHERE status = " +
                               ToSql(ManifestSnapshotStatus::Pending) + " LIMIT 1;")) {
            return 0;
        }
    }
    SqliteConnection connection = SqliteConnection::Open(dbPath, SqliteOpenMode::ReadWrite);
    connection.Execute("PRAGMA foreign_keys=ON;");
    connection.SetBusyTimeout(kBusyTimeoutMs);
    return CleanupIncompleteSnapshots(connection, std::nullopt, token);
}

void ManifestDb::MigrateLegacySnapshotTombstones(SqliteConnection& connection) noexcept {
    try {
        SqliteTransaction transaction(connection);
        if (!connection.QueryInt64("SELECT 1 FROM sqlite_master WHERE type='table' AND name='snapshots' LIMIT 1;")) {
            transaction.Commit();
            return;
        }
        connection.Execute(ManifestDbSchema::CreateSnapshotTombstonesSql());
        if (!ColumnExists(connection, "snapshots", "status")) {
            transaction.Commit();
            return;
        }
        // Every column both tables have, except the deletion time that only tombstones hold.
        const auto tombstoneColumns = connection.TableColumns("snapshot_tombstones");
        std::string columns;
        for (const auto& column : connection.TableColumns("snapshots")) {
            bool shared = false;
            for (const auto& t : tombstoneColumns) {
                if (TextUtil::EqualsOrdinalIgnoreCase(t, column) && !TextUtil::EqualsOrdinalIgnoreCase(t, "deleted_utc_ticks")) {
                    shared = true;
                }
            }
            if (!shared) continue;
            if (!columns.empty()) columns += ", ";
            columns += QuoteIdentifier(column);
        }
        auto insert = connection.Prepare("INSERT OR IGNORE INTO snapshot_tombstones(" + columns +
                                         ", deleted_utc_ticks) SELECT " + columns +
                                         ", $now FROM snapshots WHERE status = " +
                                         ToSql(ManifestSnapshotStatus::Deleted) + ";");
        insert.Bind("$now", posix::UtcNowTicks());
        insert.Run();
        connection.Execute("DELETE FROM snapshots WHERE status = " + ToSql(ManifestSnapshotStatus::Deleted) + ";");
        transaction.Commit();
    } catch (...) {
        // Rolled back by the transaction; opening goes on.
    }
}

std::optional<std::string> ManifestDb::TryGetTreeStoreRootFromDbPath(const std::string& dbPath) {
    if (TextUtil::IsBlank(dbPath)) return std::nullopt;
    const auto manifests = ParentDirectory(dbPath);
    if (!manifests) return std::nullopt;
    const auto store = ParentDirectory(*manifests);
    if (!store) return std::nullopt;
    return *store == "/" ? std::string("/trees") : *store + "/trees";
}

std::optional<std::string> ManifestDb::TryGetWorkspaceRootFromDbPath(const std::string& dbPath) {
    const auto manifests = ParentDirectory(dbPath);
    if (!manifests || LastComponent(*manifests) != "manifests") return std::nullopt;
    const auto store = ParentDirectory(*manifests);
    if (!store || LastComponent(*store) != "store") return std::nullopt;
    const auto kavel = ParentDirectory(*store);
    if (!kavel || LastComponent(*kavel) != ".kavel") return std::nullopt;
    return ParentDirectory(*kavel);
}

void ManifestDb::CleanupExternalTreeFilesBestEffort(const std::string& treeStoreRoot, SqliteConnection& connection,
                                                    const std::vector<std::string>& treeHashes) noexcept {
    if (treeHashes.empty()) return;
    try {
        std::optional<std::string> root;
        if (!TextUtil::IsBlank(treeStoreRoot)) {
            root = treeStoreRoot;
        } else {
            root = TryGetTreeStoreRootFromDbPath(connection.Path());
        }
        if (!root) return;
        const StoreFolder folder(*root);
        for (const auto& hash : treeHashes) {
            // What cannot go (or lies behind a link) is left for garbage collection.
            const auto path = KavelPaths::TryGetTreeObjectPath(*root, hash);
            if (path && !TextUtil::IsBlank(*path)) folder.TryRemoveFile(*path);
        }
    } catch (...) {
        // what cannot go is left for garbage collection
    }
}

// ------------------------------------------------------------------------------------------------
// Rows

std::int64_t ManifestDb::InsertPendingSnapshotRow(SqliteConnection& connection, const std::string& space,
                                                  const std::string& snapshotId, const std::string& version,
                                                  const std::string& snapshotRootRel, bool isWindows,
                                                  bool caseSensitive, std::int64_t createdUtcTicks) {
    auto insert = connection.Prepare(
        "INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status) VALUES($space, $id, $ver, $root, $win, $cs, $ticks, " +
        ToSql(ManifestSnapshotStatus::Pending) + ");");
    insert.Bind("$space", space);
    insert.Bind("$id", snapshotId);
    insert.Bind("$ver", version);
    insert.Bind("$root", snapshotRootRel);
    insert.Bind("$win", isWindows ? 1 : 0);
    insert.Bind("$cs", caseSensitive ? 1 : 0);
    insert.Bind("$ticks", createdUtcTicks);
    insert.Run();
    const auto seq = connection.QueryInt64("SELECT last_insert_rowid();");
    if (!seq || *seq <= 0) throw InvalidOperationError("Failed to obtain new snapshot seq.");
    return *seq;
}

bool ManifestDb::SnapshotIdExists(const std::string& space, const std::string& snapshotId) {
    auto statement = Connection().Prepare("SELECT 1 FROM snapshots WHERE space=$space AND snapshot_id=$id LIMIT 1;");
    statement.Bind("$space", space);
    statement.Bind("$id", snapshotId);
    return statement.Step();
}

ManifestSnapshotForFuse ManifestDb::ReadSnapshotForFuse(std::int64_t seq) {
    auto statement = Connection().Prepare(
        "SELECT version, root_tree_hash, status, is_windows, case_sensitive FROM snapshots WHERE seq=$seq;");
    statement.Bind("$seq", seq);
    if (!statement.Step()) {
        throw InvalidOperationError("Snapshot not found in manifest.db. seq=" + std::to_string(seq) + ".");
    }
    ManifestSnapshotForFuse row;
    row.Version = statement.GetTextOrNull(0).value_or(std::string());
    row.RootTreeHash = statement.GetTextOrNull(1);
    row.Status = static_cast<int>(statement.GetInt64OrNull(2).value_or(0));
    row.IsWindows = statement.GetInt64OrNull(3).value_or(0) != 0;
    row.CaseSensitive = statement.GetInt64OrNull(4).value_or(0) != 0;
    return row;
}

} // namespace kavel
