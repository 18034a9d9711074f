/*
 * Removes rows that refer to collected chunks from the SQLite file-metadata cache, and tidies that
 * database. The two purge entry points check their arguments and hand Purge a feed that pushes
 * ids, one from a vector and the other from a spill file, so the database work is written once.
 * Purge matches the ids against the chunk lists through temporary tables on its own connection,
 * inside one transaction. Maintain opens no transaction around its steps. The cache table is found
 * by its column and not by a fixed name, so optional columns are probed before any SQL mentions
 * them.
 */
#include "core/Features/Gc/FileMetaCacheDbMaintenance.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ChunkListJson.h"
#include "core/Features/Gc/GcFileReader.h"

namespace kavel {

// Purge steps: open filemeta.db; find the cache table; in one immediate transaction fill the
// temporary table __gc_deleted_cas with the ids (500 per statement), walk every cache row once,
// reading its chunk list as a save would, and collect the row ids of rows that name a deleted id
// (or whose list cannot be read) in __gc_affected; delete those rows and the rows of empty files
// without chunks; commit. Any failure rolls everything back.

namespace {

// Each id takes one bound parameter, so this also caps the parameters of a statement: 1,200 ids go
// in as 500, 500 and 200.
constexpr std::size_t kInsertBatch = 500;

// Turns every exception into false, so a tidying statement that fails neither stops the steps
// after it nor changes the result of work already committed.
bool TryExec(SqliteConnection& connection, const char* sql) noexcept {
    try {
        connection.Execute(sql);
        return true;
    } catch (...) {
        return false;
    }
}

// Ignores case because SQLite does so for column names: a column declared as "Length" is found
// here and still answers to the lower-case name used in the SQL.
bool HasColumn(SqliteConnection& connection, const std::string& table, std::string_view column) {
    for (const auto& name : connection.TableColumns(table)) {
        if (TextUtil::EqualsOrdinalIgnoreCase(name, column)) return true;
    }
    return false;
}

// Searches the CREATE TABLE text kept in sqlite_master, because the answer picks the key by which
// Purge names rows. A table that is not listed, or has no text, counts as an ordinary one with a
// rowid.
bool IsWithoutRowId(SqliteConnection& connection, const std::string& table) {
    try {
        auto statement = connection.Prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name = $name;");
        statement.Bind("$name", table);
        if (!statement.Step() || statement.IsNull(0)) return false;
        const std::string sql = statement.GetText(0);
        std::string upper;
        // Only ASCII letters change, whatever the locale: 'w' (119) becomes 'W' (87), and bytes of
        // UTF-8 names pass through.
        for (char c : sql) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        return upper.find("WITHOUT ROWID") != std::string::npos;
    } catch (const std::exception& error) {
        // A guess made for want of memory would name the rows by a key the table lacks.
        if (ResourceFailure::IsResourceFailure(error)) throw;
        return false;
    }
}

// Other failures are dropped. One for want of memory, descriptors, threads or disk is raised:
// SQLite may have rolled back the transaction it ran in.
void DeleteEmptyFileRowsBestEffort(SqliteConnection& connection) {
    try {
        const std::string table = FileMetaCacheDbMaintenance::FindChunksTable(connection);
        // Only a recorded length of 0 proves that a file is empty, so without that column no row
        // may be deleted here.
        if (table.empty() || !HasColumn(connection, table, "length")) return;
        // json_valid stands before the other JSON functions because they raise an error on
        // malformed text. With length 0, "[ ]" is deleted through the second branch, while "[1]"
        // or broken text stays.
        connection.Execute("DELETE FROM " + FileMetaCacheDbMaintenance::QuoteIdent(table) +
                           " WHERE length = 0 AND (chunks_json = '[]' OR (json_valid(chunks_json) AND "
                           "json_type(chunks_json) = 'array' AND json_array_length(chunks_json) = 0));");
    } catch (const std::exception& error) {
        if (ResourceFailure::IsResourceFailure(error)) throw;
    }
}

bool FileExists(const std::string& path) {
    try {
        // Looks at the entry itself, so a symbolic link counts as present even when its target is
        // gone.
        return posix::Lstat(path).has_value();
    } catch (...) {
        return true;  // unknown: let the open decide
    }
}

} // namespace

// Table names come from the database itself and cannot be bound as parameters, so they must be
// quoted before joining the SQL: a"b becomes "a""b".
std::string FileMetaCacheDbMaintenance::QuoteIdent(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// SQLite numbers the named parameters in order of appearance from 1, so $p0 is bound at index 1.
// The count must be at least 1, since VALUES without a row is not valid SQL.
std::string FileMetaCacheDbMaintenance::BuildDeletedIdsInsertSql(std::size_t count) {
    std::string sql = "INSERT OR IGNORE INTO __gc_deleted_cas(id) VALUES ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sql += ',';
        sql += "($p" + std::to_string(i) + ")";
    }
    return sql + ";";
}

std::string FileMetaCacheDbMaintenance::FindChunksTable(SqliteConnection& connection) {
    std::vector<std::string> names;
    // The ordering makes the choice repeatable when several tables carry the column.
    auto statement =
        connection.Prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name;");
    while (statement.Step()) {
        auto name = statement.GetTextOrNull(0);
        if (name && !TextUtil::IsBlank(*name)) names.push_back(*name);
    }
    for (const auto& name : names) {
        if (HasColumn(connection, name, "chunks_json")) return name;
    }
    return {};
}

std::pair<bool, bool> FileMetaCacheDbMaintenance::Maintain(const std::string& workspaceRoot, bool vacuum,
                                                           const CancellationToken& token) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("workspaceRoot is required.", "workspaceRoot");
    token.ThrowIfCancellationRequested();
    const std::string path = KavelPaths::GetFileMetaDbPath(workspaceRoot);
    if (!FileExists(path)) return {false, false};
    try {
        SqliteConnection connection = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
        connection.SetFlushesBestEffort();  // only a cache: one lost is read again by the next save
        connection.SetBusyTimeout(5000);
        // Only this statement decides the first result; the outcome of the checkpoint is not
        // reported.
        const bool optimized = TryExec(connection, "PRAGMA optimize;");
        TryExec(connection, "PRAGMA wal_checkpoint(TRUNCATE);");
        // Rows go before VACUUM, so the pages they free are given back in the same call. VACUUM
        // cannot run inside a transaction, which is why none is opened here.
        DeleteEmptyFileRowsBestEffort(connection);
        const bool vacuumed = vacuum && TryExec(connection, "VACUUM;");
        return {optimized, vacuumed};
    } catch (...) {
        // A resource failure raised by the row deletion also ends here, so the first value can be
        // false although the optimize statement succeeded.
        return {false, false};
    }
}

bool FileMetaCacheDbMaintenance::PurgeDeletedCas(const std::string& workspaceRoot,
                                                 const std::vector<std::string>& deletedObjectIds,
                                                 const CancellationToken& token) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("workspaceRoot is required.", "workspaceRoot");
    if (deletedObjectIds.empty()) return true;
    token.ThrowIfCancellationRequested();
    // Purge calls the feed before it returns, so capturing the caller's vector by reference is
    // enough.
    return Purge(workspaceRoot,
                 [&](const std::function<void(const std::string&)>& add) {
                     for (const auto& id : deletedObjectIds) add(id);
                 },
                 token);
}

// Expects one id per line and streams them, so the whole list is never held in memory at once.
bool FileMetaCacheDbMaintenance::PurgeDeletedCasFromFile(const std::string& workspaceRoot,
                                                         const GcSpillFolder& folder, const std::string& name,
                                                         const CancellationToken& token) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("workspaceRoot is required.", "workspaceRoot");
    if (!folder.IsOpen() || TextUtil::IsBlank(name)) throw ArgumentError("name is required.", "name");
    token.ThrowIfCancellationRequested();
    try {
        const auto status = folder.Status(name);
        if (!status || status->size == 0) return true;
    } catch (...) {
        // size unknown: the purge below reads the file (and reports what it cannot read)
    }
    return Purge(workspaceRoot,
                 [&](const std::function<void(const std::string&)>& add) {
                     // Opened inside the feed, so a read error surfaces within Purge's try block
                     // and its transaction is not committed.
                     GcFileReader reader(folder, name, 64 * 1024);
                     std::string line;
                     char c;
                     auto flushLine = [&] {
                         // Accepts Windows line ends: "ab12\r\n" yields the id "ab12".
                         if (!line.empty() && line.back() == '\r') line.pop_back();
                         if (!TextUtil::IsBlank(line)) add(line);
                         line.clear();
                     };
                     while (reader.Read(&c, 1) == 1) {
                         if (c == '\n') {
                             flushLine();
                         } else {
                             line += c;
                         }
                     }
                     // The last line may lack a newline, and its id would be lost without this
                     // call. After a final newline the line is empty and nothing is added.
                     flushLine();
                 },
                 token);
}

bool FileMetaCacheDbMaintenance::Purge(const std::string& workspaceRoot,
                                       const std::function<void(const std::function<void(const std::string&)>&)>& feed,
                                       const CancellationToken& token) {
    const std::string path = KavelPaths::GetFileMetaDbPath(workspaceRoot);
    if (!FileExists(path)) return true;
    try {
        SqliteConnection connection = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
        connection.SetFlushesBestEffort();  // only a cache: one lost is read again by the next save
        connection.SetBusyTimeout(5000);
        const std::string table = FindChunksTable(connection);
        // Without a chunk list column no row can name a deleted id, so this counts as success.
        if (table.empty()) return true;
        const std::string quoted = QuoteIdent(table);
        const bool hasBlob = HasColumn(connection, table, "chunks_blob");
        const bool hasLength = HasColumn(connection, table, "length");
        const bool withoutRowId = IsWithoutRowId(connection, table);
        // Such a table has no rowid, so logical_path must serve as the key; without it there is
        // nothing to delete by.
        if (withoutRowId && !HasColumn(connection, table, "logical_path")) return false;

        // Takes the write lock at once, so no other connection can change rows between the walk
        // and the delete.
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        connection.Execute("DROP TABLE IF EXISTS temp.__gc_deleted_cas;");
        // The primary key gives the lookup for each chunk an index, and together with OR IGNORE it
        // absorbs duplicate ids.
        connection.Execute("CREATE TEMP TABLE __gc_deleted_cas (id TEXT PRIMARY KEY);");
        SqliteStatement full = connection.Prepare(BuildDeletedIdsInsertSql(kInsertBatch));
        std::vector<std::string> batch;
        batch.reserve(kInsertBatch);
        std::uint64_t taken = 0;
        // A full batch reuses the statement prepared once; a shorter one needs its own, as the
        // number of parameters differs. The local partial is declared outside the branch so that
        // the pointer to it stays valid until Run.
        auto flush = [&] {
            if (batch.empty()) return;
            SqliteStatement partial;
            SqliteStatement* statement = &full;
            if (batch.size() < kInsertBatch) {
                partial = connection.Prepare(BuildDeletedIdsInsertSql(batch.size()));
                statement = &partial;
            }
            statement->Reset();
            for (std::size_t i = 0; i < batch.size(); ++i) statement->Bind(static_cast<int>(i + 1), batch[i]);
            statement->Run();
            batch.clear();
        };
        feed([&](const std::string& id) {
            // True once every 16,384 ids, which keeps the cancellation test cheap.
            if ((++taken & 16383) == 0) token.ThrowIfCancellationRequested();
            batch.push_back(id);
            if (batch.size() == kInsertBatch) flush();
        });
        flush();

        // Walk the cache once; a row is affected when its list, read as a save reads it, names a
        // deleted id or cannot be read.
        connection.Execute("DROP TABLE IF EXISTS temp.__gc_affected;");
        // The column type follows the key, so rids compare with the cache table's keys as the same
        // type.
        connection.Execute(withoutRowId ? "CREATE TEMP TABLE __gc_affected (rid TEXT PRIMARY KEY);"
                                        : "CREATE TEMP TABLE __gc_affected (rid INTEGER PRIMARY KEY);");
        const std::string key = withoutRowId ? "logical_path" : "rowid";
        // NULL stands in for a missing column, so the positions stay fixed: key 0, length 1, blob
        // 2, JSON text 3.
        auto rows = connection.Prepare("SELECT " + key + ", " + (hasLength ? "length" : "NULL") + ", " +
                                       (hasBlob ? "chunks_blob" : "NULL") + ", chunks_json FROM " + quoted + ";");
        auto lookup = connection.Prepare("SELECT 1 FROM __gc_deleted_cas WHERE id = $id;");
        auto mark = connection.Prepare("INSERT OR IGNORE INTO __gc_affected(rid) VALUES ($rid);");
        std::uint64_t walked = 0;
        while (rows.Step()) {
            if ((++walked & 4095) == 0) token.ThrowIfCancellationRequested();
            std::string list;
            bool present = true;
            if (!rows.IsNull(2)) {
                auto blob = rows.GetBlobView(2);
                list.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
            } else if (!rows.IsNull(3)) {
                list = rows.GetText(3);
            } else {
                present = false;
            }
            const auto chunks = present ? ChunkListJson::Deserialize(list) : std::vector<ChunkRef>{};
            const std::int64_t length = rows.IsNull(1) ? -1 : rows.GetInt64(1);
            // An unknown length is -1 and counts as not empty. With no chunks, length 0 keeps the
            // row, while 10 or -1 marks it; a row with neither blob nor text is judged the same
            // way.
            bool affected = chunks.empty() && length != 0;
            for (const auto& chunk : chunks) {
                if (affected) break;
                // SQLite refuses new bindings on a statement that has been stepped, so each reuse
                // starts with a reset.
                lookup.Reset();
                lookup.Bind("$id", chunk.ChunkId);
                affected = lookup.Step();
            }
            if (!affected) continue;
            // Keys are only collected during the walk, so the cache table is not modified while it
            // is being read.
            mark.Reset();
            if (withoutRowId) {
                mark.Bind("$rid", rows.GetText(0));
            } else {
                mark.Bind("$rid", rows.GetInt64(0));
            }
            mark.Run();
        }
        // Releases the statements first, so none is still open on these tables during the delete
        // and the commit.
        rows = SqliteStatement();
        lookup = SqliteStatement();
        mark = SqliteStatement();
        connection.Execute("DELETE FROM " + quoted + " WHERE " + key + " IN (SELECT rid FROM __gc_affected);");
        DeleteEmptyFileRowsBestEffort(connection);
        // The last point at which a cancellation can still undo the purge.
        token.ThrowIfCancellationRequested();
        transaction.Commit();
        // The purge is already committed, so a failed cleanup must not turn the result into false.
        TryExec(connection, "DROP TABLE IF EXISTS temp.__gc_affected;");
        TryExec(connection, "DROP TABLE IF EXISTS temp.__gc_deleted_cas;");
        return true;
    } catch (const std::exception& error) {
        // Memory, open files or threads that ran out are said as such (nothing was deleted yet); a
        // full disk is raised as it is, for the caller to make room or to name it.
        switch (ResourceFailure::KindOf(error)) {
        case ResourceFailure::Kind::Memory:
        case ResourceFailure::Kind::OpenFiles:
        case ResourceFailure::Kind::SystemLimit:
        case ResourceFailure::Kind::ThreadStart:
        case ResourceFailure::Kind::Named:
            ResourceFailure::RethrowNamed("purging the file-metadata cache '" + path + "'");
        case ResourceFailure::Kind::DiskFull:
            throw;
        case ResourceFailure::Kind::None:
            break;
        }
        return false;
    } catch (...) {
        return false;
    }
}

} // namespace kavel
