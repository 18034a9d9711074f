// activity.db.
//
// Append: open, BEGIN IMMEDIATE, read head_hash (blank: the zero hash), build the entry from it,
// insert it, move head_id and head_hash, prune when the settings ask for it, COMMIT; any failure
// rolls back. After a prune that removed rows, the write-ahead log is truncated (never VACUUM).
//
// Entries are appended when a run ends, so runs that overlap are appended in another order than
// they started. The chain links them in append order, which the table's rowid keeps (it only grows,
// and VACUUM keeps the rows' relative order). Retention therefore always removes a prefix in append
// order, so that what remains is still one unbroken chain from its anchor:
// Retention inside a write transaction, in this order, each step counting after the previous one:
//   1. age: the entries appended before the first one that started at or after now - retentionDays
//      are removed (never the newest row);
//   2. count: the first-appended rows beyond maxEntries are removed;
//   3. size: when the pages in use exceed maxDatabaseBytes, the rows to keep are estimated as
//      count x maxDatabaseBytes / bytes in use and the first-appended others removed (at least one
//      row stays).
// Then retained_from_id / retained_from_prev_hash (the first remaining row in append order) and
// pruned_until_utc_ticks describe the removed prefix.

#include "core/Features/Activity/ActivityDb.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "core/Features/Activity/ActivityDbSchema.h"
#include "core/Features/Activity/ActivityPaths.h"

namespace kavel {

namespace {

// "SELECT <every column of activity_entries> FROM activity_entries "; error_message (7) is the only
// one that may be NULL.
std::string SelectEntries() {
    // ReadEntry and RequireValues address these columns by position, so a column added or moved
    // here must be changed there and in the two constants below as well.
    return std::string("SELECT id, started_utc_ticks, ended_utc_ticks, duration_ms, command_line, result, exit_code, "
                       "error_message, prev_hash, entry_hash FROM ") +
           ActivityDbSchema::kEntriesTable + " ";
}
constexpr int kErrorMessageColumn = 7;
constexpr int kEntryColumns = 10;
// One tick is 100 ns, so a day is 86,400 s x 10,000,000 ticks.
constexpr std::int64_t kTicksPerDay = 864000000000LL;

std::string ReadMetaText(SqliteConnection& connection, const char* key) {
    return ActivityDb::ReadMeta(connection, key).value_or(std::string());
}

// A missing, NULL or blank value reads as the zero hash, so the first entry of an empty log chains
// from the same value whether or not the meta row is there.
std::string ReadMetaHash(SqliteConnection& connection, const char* key) {
    auto value = ActivityDb::ReadMeta(connection, key);
    if (!value || TextUtil::IsBlank(*value)) return ActivityDbSchema::kZeroHash;
    return *value;
}

// A missing value and a text that is no 64-bit integer both give the fallback, so an unreadable
// number does not make a status or a prune fail.
std::int64_t ParseInt64OrDefault(const std::optional<std::string>& text, std::int64_t fallback) {
    if (!text) return fallback;
    return TextUtil::TryParseInt64(*text).value_or(fallback);
}

void UpsertMeta(SqliteConnection& connection, const char* key, const std::string& value) {
    SqliteStatement statement = connection.Prepare(
        "INSERT INTO activity_meta(key, value) VALUES($key, $value) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
    statement.Bind("$key", key).Bind("$value", value);
    statement.Run();
}

// Leaves an existing row as it is, which lets EnsureInitialized run again on a log in use without
// resetting its epoch, head or anchor.
void InsertMetaIfMissing(SqliteConnection& connection, const char* key, const std::string& value) {
    SqliteStatement statement = connection.Prepare("INSERT OR IGNORE INTO activity_meta(key, value) VALUES($key, $value);");
    statement.Bind("$key", key).Bind("$value", value);
    statement.Run();
}

// The token is looked at for each row, so a long listing can be stopped midway; the rows read so
// far are then lost with the exception.
std::vector<ActivityEntry> ReadAll(SqliteStatement& statement, const CancellationToken& token) {
    std::vector<ActivityEntry> entries;
    while (statement.Step()) {
        token.ThrowIfCancellationRequested();
        entries.push_back(ActivityDb::ReadEntry(statement));
    }
    return entries;
}

// Lstat looks at the path itself, so a symbolic link counts as 0 and not as the size of its
// target.
std::int64_t FileBytes(const std::string& path) noexcept {
    try {
        auto status = posix::Lstat(path);
        if (status && status->kind == posix::FileKind::Regular) return static_cast<std::int64_t>(status->size);
    } catch (...) {
        // a file that cannot be looked at counts as empty
    }
    return 0;
}

} // namespace

// Counts on the caller's connection, so rows inserted or deleted earlier in the same open
// transaction are taken into account. Pruning relies on this between its steps.
std::int64_t ActivityDb::CountEntries(SqliteConnection& connection) {
    return connection.QueryInt64(std::string("SELECT COUNT(*) FROM ") + ActivityDbSchema::kEntriesTable + ";")
        .value_or(0);
}

// nullopt stands for a missing key and for a NULL value alike; the helpers above turn it into
// their own defaults.
std::optional<std::string> ActivityDb::ReadMeta(SqliteConnection& connection, const char* key) {
    SqliteStatement statement =
        connection.Prepare(std::string("SELECT value FROM ") + ActivityDbSchema::kMetaTable + " WHERE key = $key;");
    statement.Bind("$key", key);
    if (!statement.Step()) return std::nullopt;
    return statement.GetTextOrNull(0);
}

// The time window is half-open: with since 100 and until 200, an entry started at 100 is listed
// and one started at 200 is not, so adjoining windows share no entry.
SqliteStatement ActivityDb::PrepareEntriesNewestFirst(SqliteConnection& connection, int skip, int limit,
                                                      std::optional<std::int64_t> sinceUtcTicks,
                                                      std::optional<std::int64_t> untilUtcTicks) {
    std::string sql = SelectEntries();
    if (sinceUtcTicks && untilUtcTicks) sql += "WHERE started_utc_ticks >= $since AND started_utc_ticks < $until ";
    else if (sinceUtcTicks) sql += "WHERE started_utc_ticks >= $since ";
    else if (untilUtcTicks) sql += "WHERE started_utc_ticks < $until ";
    // The id settles the order of runs that started at the same tick. Without it, pages taken with
    // skip and limit could repeat or miss such entries.
    sql += "ORDER BY started_utc_ticks DESC, id DESC LIMIT $limit OFFSET $skip;";
    SqliteStatement statement = connection.Prepare(sql);
    // Each bind repeats the test that put its placeholder into the text, so the names bound are
    // exactly those the statement has.
    if (sinceUtcTicks) statement.Bind("$since", *sinceUtcTicks);
    if (untilUtcTicks) statement.Bind("$until", *untilUtcTicks);
    statement.Bind("$limit", static_cast<std::int64_t>(limit)).Bind("$skip", static_cast<std::int64_t>(skip));
    return statement;
}

// ReadEntry makes no NULL test of its own, so a caller that must tell a NULL from an empty text or
// a zero has to call this on the row first.
void ActivityDb::RequireValues(const SqliteStatement& row) {
    for (int column = 0; column < kEntryColumns; ++column) {
        if (column != kErrorMessageColumn && row.IsNull(column)) {
            throw InvalidDataError("NULL in a required activity column.");
        }
    }
}

// The statement must stand on a row, that is, its last Step returned true, and must select the
// columns in the order of SelectEntries.
ActivityEntry ActivityDb::ReadEntry(const SqliteStatement& row) {
    ActivityEntry entry;
    entry.Id = row.GetText(0);
    entry.StartedUtcTicks = row.GetInt64(1);
    entry.EndedUtcTicks = row.GetInt64(2);
    entry.DurationMs = row.GetInt64(3);
    entry.CommandLine = row.GetText(4);
    entry.Result = row.GetText(5);
    entry.ExitCode = static_cast<int>(row.GetInt64(6));
    entry.ErrorMessage = row.GetTextOrNull(kErrorMessageColumn);
    entry.PrevHash = row.GetText(8);
    entry.EntryHash = row.GetText(9);
    return entry;
}


// The two modes that do not create need a database of the current schema to be there already, and
// fail here if it is not. ReadWriteCreate skips that test, because EnsureInitialized makes the
// schema later.
ActivityDb::ActivityDb(const std::string& workspaceRoot, ActivityDbOpenMode openMode)
    : m_workspaceRoot(workspaceRoot), m_openMode(openMode) {
    if (TextUtil::IsBlank(workspaceRoot)) {
        throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
    }
    const int mode = static_cast<int>(openMode);
    // An enum can carry a value cast from any integer, and Open would treat an unknown one as
    // read-only, so it is refused here.
    if (mode < 0 || mode > 2) throw ArgumentOutOfRangeError("openMode");
    m_databasePath = ActivityPaths::DatabasePath(workspaceRoot);
    ActivityPaths::RequireSafeFile(workspaceRoot, ActivityPaths::kDatabaseFileName);
    if (openMode != ActivityDbOpenMode::ReadWriteCreate) ActivityDbSchema::RequireCurrentExisting(m_databasePath);
}

// Gives a new connection on each call; the operations below each open their own instead of sharing
// one.
SqliteConnection ActivityDb::Open(const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    // Tested again on each open, since the file may have been replaced after the constructor
    // looked at it.
    ActivityPaths::RequireSafeFile(m_workspaceRoot, ActivityPaths::kDatabaseFileName);
    SqliteOpenMode mode = SqliteOpenMode::ReadOnly;
    if (m_openMode == ActivityDbOpenMode::ReadWriteCreate) mode = SqliteOpenMode::ReadWriteCreate;
    if (m_openMode == ActivityDbOpenMode::ReadWrite) mode = SqliteOpenMode::ReadWrite;
    SqliteConnection connection = SqliteConnection::Open(m_databasePath, mode);
    // The timeout belongs to the connection, not to the file, so it is set each time. A lock held
    // elsewhere is waited for up to 5000 ms before SQLite reports the database as busy.
    connection.Execute("PRAGMA busy_timeout=5000;");
    return connection;
}

std::string ActivityDb::FormatUuid(const std::array<std::uint8_t, 16>& bytes) {
    return KavelSnapshotIdGenerator::FormatUuid(bytes);
}

std::string ActivityDb::CreateEpoch() { return FormatUuid(posix::NewUuidV7()); }

// The schema comes first, since the meta rows need their table. The rows are then added in one
// transaction, so another connection sees none or all of those added. Running it again keeps what
// is stored.
void ActivityDb::EnsureInitialized(const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    ActivityPaths::RequireSafeFile(m_workspaceRoot, ActivityPaths::kDatabaseFileName);
    ActivityDbSchema::Ensure(m_databasePath);
    // A file of another schema version stops here, before any meta row is written.
    ActivityDbSchema::RequireCurrentExisting(m_databasePath);
    SqliteConnection connection = Open(token);
    // Immediate takes the write lock at once, so two processes setting up the same log take turns;
    // the second finds the rows present and its own new epoch is ignored.
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    token.ThrowIfCancellationRequested();
    InsertMetaIfMissing(connection, kMetaEpoch, CreateEpoch());
    InsertMetaIfMissing(connection, kMetaHeadId, "");
    InsertMetaIfMissing(connection, kMetaHeadHash, ActivityDbSchema::kZeroHash);
    InsertMetaIfMissing(connection, kMetaRetainedFromId, "");
    InsertMetaIfMissing(connection, kMetaRetainedFromPrevHash, ActivityDbSchema::kZeroHash);
    InsertMetaIfMissing(connection, kMetaPrunedUntil, "0");
    token.ThrowIfCancellationRequested();
    transaction.Commit();
}

// The head hash is read under the write lock, so no other writer can move the head between that
// read and the insert; otherwise two entries could follow the same predecessor. With head_hash A,
// the factory receives A and returns an entry whose hash is B; the row is stored with that entry's
// PrevHash, and head_hash becomes B for the next append.
void ActivityDb::AppendEntry(const EntryFactory& createEntry, const CancellationToken& token,
                             const std::optional<ActivitySettings>& settings) {
    if (!createEntry) throw ArgumentNullError("createEntry");
    SqliteConnection connection = Open(token);
    bool removedRows = false;
    {
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        token.ThrowIfCancellationRequested();
        const std::string prevHash = ReadMetaHash(connection, kMetaHeadHash);
        // The factory runs while the write lock is held, so a slow one keeps other writers
        // waiting. It must carry prevHash into the entry, because the row below is filled from the
        // entry alone.
        const ActivityEntry entry = createEntry(prevHash);
        SqliteStatement insert = connection.Prepare(
            "INSERT INTO activity_entries(id, started_utc_ticks, ended_utc_ticks, duration_ms, command_line, "
            "result, exit_code, error_message, prev_hash, entry_hash) VALUES($id, $started_utc_ticks, "
            "$ended_utc_ticks, $duration_ms, $command_line, $result, $exit_code, $error_message, $prev_hash, "
            "$entry_hash);");
        insert.Bind("$id", entry.Id)
            .Bind("$started_utc_ticks", entry.StartedUtcTicks)
            .Bind("$ended_utc_ticks", entry.EndedUtcTicks)
            .Bind("$duration_ms", entry.DurationMs)
            .Bind("$command_line", entry.CommandLine)
            .Bind("$result", entry.Result)
            .Bind("$exit_code", static_cast<std::int64_t>(entry.ExitCode))
            .Bind("$error_message", entry.ErrorMessage)
            .Bind("$prev_hash", entry.PrevHash)
            .Bind("$entry_hash", entry.EntryHash);
        insert.Run();
        // The head moves in the same transaction as the insert. If only one of them took effect,
        // the next entry would be chained to a hash that is not the last row's.
        UpsertMeta(connection, kMetaHeadId, entry.Id);
        UpsertMeta(connection, kMetaHeadHash, entry.EntryHash);
        // Pruning comes after the insert, so the new row counts towards the limits, yet as the
        // last one appended it is kept by each step.
        if (settings && settings->PruneOnAppend) {
            removedRows = PruneInOpenTransaction(connection, *settings, token).DeletedEntries > 0;
        }
        token.ThrowIfCancellationRequested();
        transaction.Commit();
    }
    // A default token replaces the caller's: the entry is committed by now, and a cancellation
    // here would make a finished append look like a failed one.
    if (removedRows) CheckpointTruncate(CancellationToken());
}

std::vector<ActivityEntry> ActivityDb::ListEntries(int skip, int limit, std::optional<std::int64_t> sinceUtcTicks,
                                                   std::optional<std::int64_t> untilUtcTicks,
                                                   const CancellationToken& token) {
    if (skip < 0) throw ArgumentOutOfRangeError("skip");
    // Answered without opening the database. It also keeps a negative limit from SQLite, which
    // would take it as no limit at all.
    if (limit < 1) return {};
    SqliteConnection connection = Open(token);
    SqliteStatement statement = PrepareEntriesNewestFirst(connection, skip, limit, sinceUtcTicks, untilUtcTicks);
    return ReadAll(statement, token);
}

// The rowid gives the order in which the chain was linked, which start times do not. If A starts
// at 10 and ends at 50 while B starts at 20 and ends at 30, B is appended first and this returns
// B, A.
std::vector<ActivityEntry> ActivityDb::ListEntriesInAppendOrder(const CancellationToken& token) {
    SqliteConnection connection = Open(token);
    SqliteStatement statement = connection.Prepare(SelectEntries() + "ORDER BY rowid ASC;");
    return ReadAll(statement, token);
}

// Index 0 is the entry with the latest start, which need not be the last one appended when runs
// overlap. An index past the end gives nullopt.
std::optional<ActivityEntry> ActivityDb::GetEntryByIndex(int index, const CancellationToken& token) {
    if (index < 0) throw ArgumentOutOfRangeError("index");
    auto entries = ListEntries(index, 1, std::nullopt, std::nullopt, token);
    if (entries.empty()) return std::nullopt;
    return entries.front();
}

std::vector<ActivityEntry> ActivityDb::FindEntriesByIdOrPrefix(const std::string& selector, int limit,
                                                               const CancellationToken& token) {
    if (TextUtil::IsBlank(selector)) return {};
    const std::string normalized = TextUtil::ToLowerAscii(TextUtil::TrimView(selector));
    // Two rows are enough to tell a single match from an ambiguous one.
    if (limit <= 0) limit = 2;
    // Dashes are dropped here and from the stored id in the query, so a prefix matches however it
    // is grouped: "0190-AB" becomes "0190ab%", which finds an id beginning with 0190ab or 0190AB.
    const std::string compactPrefix = TextUtil::ReplaceAll(normalized, "-", "") + "%";
    SqliteConnection connection = Open(token);
    SqliteStatement statement = connection.Prepare(
        SelectEntries() +
        "WHERE lower(id) = $selector OR replace(lower(id), '-', '') LIKE $compact_prefix "
        "ORDER BY started_utc_ticks DESC, id DESC LIMIT $limit;");
    statement.Bind("$selector", normalized)
        .Bind("$compact_prefix", compactPrefix)
        .Bind("$limit", static_cast<std::int64_t>(limit));
    return ReadAll(statement, token);
}

ActivityStatus ActivityDb::GetStatus(const ActivitySettings& settings, const CancellationToken& token) {
    SqliteConnection connection = Open(token);
    // The transaction holds all queries of ReadStatus to one view of the database. Without it, an
    // append between two of them could pair an old count with a new head.
    SqliteTransaction read(connection);
    ActivityStatus status = ReadStatus(connection, settings);
    read.Commit();
    return status;
}

// Status and rows are read in one transaction, because the anchor and head in the status must
// describe exactly these rows. An append or prune falling between the two reads would look like a
// broken chain.
ActivityDb::Chain ActivityDb::ReadChain(const ActivitySettings& settings, const CancellationToken& token) {
    SqliteConnection connection = Open(token);
    SqliteTransaction read(connection);
    Chain chain{ReadStatus(connection, settings), {}};
    {
        // The inner scope ends the statement before the commit, so no read is still open on the
        // connection at that point.
        SqliteStatement statement = connection.Prepare(SelectEntries() + "ORDER BY rowid ASC;");
        chain.Entries = ReadAll(statement, token);
    }
    read.Commit();
    return chain;
}

// Runs several queries and starts no transaction itself; the caller must hold one if the values
// are to agree with each other.
ActivityStatus ActivityDb::ReadStatus(SqliteConnection& connection, const ActivitySettings& settings) const {
    ActivityStatus status;
    status.WorkspaceRoot = m_workspaceRoot;
    status.DatabasePath = m_databasePath;
    status.SettingsPath = ActivityPaths::SettingsPath(m_workspaceRoot);
    status.Enabled = settings.Enabled;
    status.Entries = CountEntries(connection);
    status.HeadId = ReadMetaText(connection, kMetaHeadId);
    status.HeadHash = ReadMetaHash(connection, kMetaHeadHash);
    status.RetainedFromId = ReadMetaText(connection, kMetaRetainedFromId);
    status.RetainedFromPrevHash = ReadMetaHash(connection, kMetaRetainedFromPrevHash);
    status.PrunedUntilUtcTicks = ParseInt64OrDefault(ReadMeta(connection, kMetaPrunedUntil), 0);
    status.DatabaseBytes = GetDatabaseBytes();
    status.Settings = settings;
    return status;
}

// Sizes on disk, the write-ahead log and its index included, since recent commits may still sit in
// the -wal file. Deleting rows does not by itself shrink this figure, so the size limit is judged
// by GetDatabaseBytesInUse instead.
std::int64_t ActivityDb::GetDatabaseBytes() const noexcept {
    return FileBytes(m_databasePath) + FileBytes(m_databasePath + "-wal") + FileBytes(m_databasePath + "-shm");
}

// Free pages hold no rows but stay in the file until a VACUUM, so they are taken off: 1000 pages,
// 400 of them free, at 4096 bytes give 600 x 4096 = 2,457,600. If they counted, a prune on append,
// which does not VACUUM, would go on deleting rows at each append without the figure ever falling.
std::int64_t ActivityDb::GetDatabaseBytesInUse(SqliteConnection& connection) {
    const std::int64_t pageCount = connection.QueryInt64("PRAGMA page_count;").value_or(0);
    const std::int64_t freePages = connection.QueryInt64("PRAGMA freelist_count;").value_or(0);
    const std::int64_t pageSize = connection.QueryInt64("PRAGMA page_size;").value_or(0);
    return std::max<std::int64_t>(0, pageCount - freePages) * pageSize;
}

// ---------------------------------------------------------------------------------------------
// Retention and clearing

ActivityPruneResult ActivityDb::Prune(const ActivitySettings& settings, const CancellationToken& token) {
    SqliteConnection connection = Open(token);
    ActivityPruneResult result;
    {
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        result = PruneInOpenTransaction(connection, settings, token);
        token.ThrowIfCancellationRequested();
        transaction.Commit();
    }
    // Both steps wait for the commit, as SQLite refuses VACUUM inside a transaction. The size
    // taken during the prune is then out of date and is measured again. When nothing was removed,
    // the costly rewrite of the file is skipped.
    if (result.DeletedEntries > 0) {
        CheckpointTruncate(token);
        Vacuum(token);
        result.DatabaseBytesAfter = GetDatabaseBytes();
    }
    return result;
}

// The caller must hold a write transaction and commit it. The deletes, the new anchor and, on
// append, the new entry then take effect together or not at all, and the returned result holds
// only if that commit succeeds.
ActivityPruneResult ActivityDb::PruneInOpenTransaction(SqliteConnection& connection, const ActivitySettings& settings,
                                                       const CancellationToken& token) {
    ActivityPruneResult result;
    result.DatabaseBytesBefore = GetDatabaseBytes();
    std::int64_t removed = 0;
    std::int64_t prunedUntil = ParseInt64OrDefault(ReadMeta(connection, kMetaPrunedUntil), 0);
    // The mark only rises: with 500 stored and a latest removed start of 300, it stays 500. This
    // matters because append order can remove an entry that started earlier than one already
    // pruned.
    auto add = [&](const DeleteStats& stats) {
        removed += stats.Count;
        prunedUntil = std::max(prunedUntil, stats.MaxStartedUtcTicks);
    };

    token.ThrowIfCancellationRequested();
    if (settings.RetentionDays > 0) {
        // The days are widened before the multiplication, as the product does not fit 32 bits: 30
        // days are 25,920,000,000,000 ticks.
        const std::int64_t cutoff = posix::UtcNowTicks() - static_cast<std::int64_t>(settings.RetentionDays) * kTicksPerDay;
        add(DeleteByRetention(connection, cutoff, token));
    }

    token.ThrowIfCancellationRequested();
    std::int64_t count = CountEntries(connection);
    // With 120 rows left after the age step and MaxEntries 100, the 20 first appended go.
    if (count > settings.MaxEntries) add(DeleteOldest(connection, count - settings.MaxEntries, token));

    token.ThrowIfCancellationRequested();
    // Pages emptied by the two steps above are on the free list by now, so they no longer count
    // against the limit.
    const std::int64_t bytesInUse = GetDatabaseBytesInUse(connection);
    count = CountEntries(connection);
    if (bytesInUse > settings.MaxDatabaseBytes && count > 1) {
        // Takes the rows to be about equally large: 1000 rows using 80 MB under a limit of 60 MB
        // give floor(1000 x 60 / 80) = 750 to keep, so 250 go. The work is done in double because
        // count times bytes may exceed 64 bits.
        const double estimate = std::floor(static_cast<double>(count) * static_cast<double>(settings.MaxDatabaseBytes) /
                                           static_cast<double>(std::max<std::int64_t>(bytesInUse, 1)));
        // Casting a double beyond the 64-bit range is undefined, so a value near 2^63, about
        // 9.22e18, is replaced by the maximum first.
        std::int64_t keep = estimate >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                               : static_cast<std::int64_t>(estimate);
        // An estimate of 0 still keeps one row, and rounding cannot make the step remove none. The
        // test count > 1 above keeps the range 1 to count - 1 valid, as clamp requires.
        keep = std::clamp<std::int64_t>(keep, 1, count - 1);
        const std::int64_t toDelete = std::clamp<std::int64_t>(count - keep, 1, count - 1);
        add(DeleteOldest(connection, toDelete, token));
    }

    token.ThrowIfCancellationRequested();
    if (removed > 0) {
        std::string retainedId;
        std::string retainedPrevHash = ActivityDbSchema::kZeroHash;
        {
            // Read after all the deletes, so it finds the row that now begins the chain. If rows
            // with hashes A, B and C lose the first two, the remaining row's prev_hash is B, and a
            // check of the chain must start from B instead of the zero hash.
            SqliteStatement anchor = connection.Prepare(
                "SELECT id, prev_hash FROM activity_entries ORDER BY rowid ASC LIMIT 1;");
            if (anchor.Step()) {
                retainedId = anchor.GetTextOrNull(0).value_or(std::string());
                const std::string prev = anchor.GetTextOrNull(1).value_or(std::string());
                if (!TextUtil::IsBlank(prev)) retainedPrevHash = prev;
            }
        }
        UpsertMeta(connection, kMetaRetainedFromId, retainedId);
        UpsertMeta(connection, kMetaRetainedFromPrevHash, retainedPrevHash);
        UpsertMeta(connection, kMetaPrunedUntil, std::to_string(prunedUntil));
        result.RetainedFromId = retainedId;
        result.RetainedFromPrevHash = retainedPrevHash;
    } else {
        // Nothing was removed, so the anchor of an earlier prune, if there was one, still holds
        // and is reported as stored.
        result.RetainedFromId = ReadMetaText(connection, kMetaRetainedFromId);
        result.RetainedFromPrevHash = ReadMetaHash(connection, kMetaRetainedFromPrevHash);
    }

    result.DeletedEntries = removed;
    result.EntriesRemaining = CountEntries(connection);
    // Taken before the caller commits; Prune replaces it after its VACUUM when rows were removed.
    result.DatabaseBytesAfter = GetDatabaseBytes();
    result.PrunedUntilUtcTicks = prunedUntil;
    // Also true when only an earlier prune removed entries, which the stored anchor id or
    // pruned-until mark reveals.
    result.PrunedPrefix = removed > 0 || !TextUtil::IsBlank(result.RetainedFromId) || prunedUntil > 0;
    return result;
}

// The count and latest start are read before the delete, with the same condition and value, since
// the rows cannot be asked afterwards; the caller's write transaction keeps the two statements on
// the same rows. The condition becomes part of the SQL text, so it must be fixed text from the
// code, with only the value bound.
ActivityDb::DeleteStats ActivityDb::DeleteWhere(SqliteConnection& connection, const char* condition,
                                                const char* parameter, std::int64_t value) {
    DeleteStats stats;
    {
        // MAX over no rows is NULL, which COALESCE turns into 0.
        SqliteStatement select = connection.Prepare(
            std::string("SELECT COUNT(*), COALESCE(MAX(started_utc_ticks), 0) FROM activity_entries ") + condition + ";");
        select.Bind(parameter, value);
        if (select.Step()) stats = {select.GetInt64(0), select.GetInt64(1)};
    }
    if (stats.Count == 0) return {};
    SqliteStatement erase = connection.Prepare(std::string("DELETE FROM activity_entries ") + condition + ";");
    erase.Bind(parameter, value);
    erase.Run();
    return stats;
}

// Takes starts in append order 10, 5, 30, 8, 40 and a cutoff of 20: the first start at or after it
// is 30, so 10 and 5 go. The 8 stays although it is old, because removing it would cut the chain
// in the middle. When no entry reaches the cutoff, the bound is the highest rowid, and the strict
// comparison spares that row. On an empty table the bound is NULL and nothing matches.
ActivityDb::DeleteStats ActivityDb::DeleteByRetention(SqliteConnection& connection, std::int64_t cutoffUtcTicks,
                                                      const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    return DeleteWhere(connection,
                       "WHERE rowid < COALESCE((SELECT MIN(rowid) FROM activity_entries WHERE started_utc_ticks >= "
                       "$cutoff), (SELECT MAX(rowid) FROM activity_entries))",
                       "$cutoff", cutoffUtcTicks);
}

// Oldest means first appended, not earliest started. At least one row is left: asked for 10 out of
// 4, it removes 3.
ActivityDb::DeleteStats ActivityDb::DeleteOldest(SqliteConnection& connection, std::int64_t number,
                                                 const CancellationToken& token) {
    if (number <= 0) return {};
    token.ThrowIfCancellationRequested();
    const std::int64_t count = CountEntries(connection);
    if (count <= 1) return {};
    const std::int64_t limit = std::clamp<std::int64_t>(number, 1, count - 1);
    return DeleteWhere(connection,
                       "WHERE rowid IN (SELECT rowid FROM activity_entries ORDER BY rowid ASC LIMIT $limit)",
                       "$limit", limit);
}

// Entries and meta rows are replaced in one transaction, so no reader meets an empty log that
// still names an old head. The new epoch tells the log apart from the one before, as both begin
// from the zero hash.
ActivityClearResult ActivityDb::Clear(const CancellationToken& token) {
    SqliteConnection connection = Open(token);
    const std::string epoch = CreateEpoch();
    std::int64_t deleted = 0;
    {
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        token.ThrowIfCancellationRequested();
        deleted = CountEntries(connection);
        connection.Execute("DELETE FROM activity_entries;");
        connection.Execute("DELETE FROM activity_meta;");
        UpsertMeta(connection, kMetaEpoch, epoch);
        UpsertMeta(connection, kMetaHeadId, "");
        UpsertMeta(connection, kMetaHeadHash, ActivityDbSchema::kZeroHash);
        UpsertMeta(connection, kMetaRetainedFromId, "");
        UpsertMeta(connection, kMetaRetainedFromPrevHash, ActivityDbSchema::kZeroHash);
        UpsertMeta(connection, kMetaPrunedUntil, "0");
        token.ThrowIfCancellationRequested();
        transaction.Commit();
    }
    // The clear is committed at this point, so a cancellation from here on raises an exception but
    // does not bring the entries back.
    CheckpointTruncate(token);
    Vacuum(token);
    return {deleted, epoch, GetDatabaseBytes()};
}

// Moves the write-ahead log's pages into the database file and cuts the log to zero bytes. It
// works on a connection of its own, so the caller's write transaction must have ended first.
void ActivityDb::CheckpointTruncate(const CancellationToken& token) {
    SqliteConnection connection = Open(token);
    connection.Execute("PRAGMA wal_checkpoint(TRUNCATE);");
}

// Rewrites the whole file without its free pages, at a cost in time and temporary disk space that
// grows with the log; Prune and Clear pay it, an append does not.
void ActivityDb::Vacuum(const CancellationToken& token) {
    SqliteConnection connection = Open(token);
    connection.Execute("VACUUM;");
}

} // namespace kavel
