// Initialisation (once per instance, on the first operation that needs the database): open a
// connection, apply the pragmas (best effort), create the base table, detect the optional columns and
// add the missing ones (best effort), detect json_each (best effort).
//
// Reads prefer the tick and blob columns; a row that lacks them (written before the upgrade) is read
// from the text columns and then backfilled, so the slow path is taken once per row. The inode and
// change-time columns are read beside the tick and blob columns; a row without them reads with
// zeros and is never backfilled (only a save that reads the file knows them). Batch reads
// de-duplicate the paths and run one IN-list statement of 512 parameters per slice, or, for more than
// 512 paths when SQLite offers json_each, one json_each join.

#include "core/Features/Cas/SqliteFileMetaCache.h"

#include <cstdio>
#include <algorithm>
#include <new>
#include <span>
#include <string_view>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ChunkListJson.h"
#include "core/Features/Cas/FileMetaTimeText.h"

namespace kavel {

namespace {

constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS file_meta_cache (logical_path TEXT PRIMARY KEY, length INTEGER NOT NULL, "
    "last_write_utc TEXT NOT NULL, content_hash TEXT NOT NULL, chunks_json TEXT NOT NULL);";
constexpr const char* kAddTicks = "ALTER TABLE file_meta_cache ADD COLUMN last_write_utc_ticks INTEGER;";
constexpr const char* kAddBlob = "ALTER TABLE file_meta_cache ADD COLUMN chunks_blob BLOB;";
constexpr const char* kAddInode = "ALTER TABLE file_meta_cache ADD COLUMN inode INTEGER;";
constexpr const char* kAddChangeTicks = "ALTER TABLE file_meta_cache ADD COLUMN change_utc_ticks INTEGER;";
constexpr const char* kPragmas[] = {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;",
                                    "PRAGMA temp_store=MEMORY;", "PRAGMA cache_size=-100000;"};

// A read connection's own page cache. A save's workers each read their batches on a connection of
// their own, and the batches follow the walk, so a read meets the pages of the rows just before it:
// a small cache per connection serves them as well as a large one, and the connections together
// never hold more than a few MiB of the file (the file system caches the file itself).
constexpr const char* kReadPageCachePragma = "PRAGMA cache_size=-1024;";

constexpr const char* kTicksBlobColumns = "logical_path, length, content_hash, last_write_utc_ticks, chunks_blob";
constexpr const char* kTextColumns = "logical_path, length, last_write_utc, content_hash, chunks_json";
constexpr const char* kFallbackColumns = "logical_path, last_write_utc, chunks_json";
constexpr const char* kTicksBlobJoinColumns =
    "f.logical_path, f.length, f.content_hash, f.last_write_utc_ticks, f.chunks_blob";
constexpr const char* kTextJoinColumns = "f.logical_path, f.length, f.last_write_utc, f.content_hash, f.chunks_json";

// The inode and change-time columns of a select list (after the others), or NULLs without them.
std::string WithIdentity(const char* columns, bool identity, const char* prefix = "") {
    if (!identity) return std::string(columns) + ", NULL, NULL";
    return std::string(columns) + ", " + prefix + "inode, " + prefix + "change_utc_ticks";
}

// Reads the two identity columns that start at column; NULL reads as 0 (not recorded).
void ReadIdentity(const SqliteStatement& row, int column, FileMetaCacheEntry& entry) {
    entry.Inode = static_cast<std::uint64_t>(row.GetInt64OrNull(column).value_or(0));
    entry.ChangeTimeUtcTicks = row.GetInt64OrNull(column + 1).value_or(0);
}

std::string InListSql(const std::string& columns) {
    std::string sql = "SELECT ";
    sql += columns;
    sql += " FROM file_meta_cache WHERE logical_path IN (";
    for (int i = 0; i < SqliteFileMetaCache::kInListSize; ++i) {
        if (i > 0) sql += ',';
        sql += "$p" + std::to_string(i);
    }
    sql += ");";
    return sql;
}

std::string JsonEachSql(const std::string& columns) {
    return std::string("WITH req(path) AS (SELECT value FROM json_each($paths)) SELECT ") + columns +
           " FROM file_meta_cache f JOIN req ON req.path = f.logical_path;";
}

std::string BuildJsonArrayOfStrings(std::span<const std::string_view> values) {
    std::string json = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) json += ',';
        json += '"';
        for (char ch : values[i]) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (ch == '"' || ch == '\\') {
                json += '\\';
                json += ch;
            } else if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04X", c);
                json += escape;
            } else {
                json += ch;
            }
        }
        json += '"';
    }
    json += ']';
    return json;
}

std::string_view BlobText(std::span<const std::uint8_t> blob) {
    return std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size());
}

// Resets a statement when a use of it ends, so no read transaction stays open between operations.
class StatementUse {
public:
    explicit StatementUse(SqliteStatement& statement) : m_statement(statement) { m_statement.Reset(); }
    ~StatementUse() { m_statement.Reset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    SqliteStatement& m_statement;
};

void ApplyPragmasBestEffort(SqliteConnection& connection) noexcept {
    try {
        for (const char* pragma : kPragmas) {
            auto statement = connection.Prepare(pragma);
            statement.Run();
        }
    } catch (...) {
        // The first failure ends the sequence; the cache works without the remaining settings.
    }
}

} // namespace

// One pooled read connection and the statements prepared on it, each created on first use.
struct SqliteFileMetaCache::ReadConnection {
    SqliteConnection connection;
    SqliteStatement singleTicksBlob;
    SqliteStatement singleTextTail;
    SqliteStatement singleText;
    SqliteStatement ticksBlobIn;
    SqliteStatement textIn;
    SqliteStatement fallbackIn;
    SqliteStatement ticksBlobJsonEach;
    SqliteStatement textJsonEach;
    SqliteStatement backfill;

    SqliteStatement& Get(SqliteStatement& slot, const std::string& sql) {
        if (!slot.IsValid()) slot = connection.Prepare(sql);
        return slot;
    }
};

// Hands a read connection back to the pool (or closes it after disposal) however the read ends.
class SqliteFileMetaCache::ReadLease {
public:
    explicit ReadLease(SqliteFileMetaCache& owner) : m_owner(owner), m_connection(owner.AcquireReadConnection()) {}
    ~ReadLease() { m_owner.ReleaseReadConnection(std::move(m_connection)); }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;
    ReadConnection& operator*() { return *m_connection; }
    ReadConnection* operator->() { return m_connection.get(); }

private:
    SqliteFileMetaCache& m_owner;
    std::unique_ptr<ReadConnection> m_connection;
};

SqliteFileMetaCache::SqliteFileMetaCache(const std::string& databasePath) : SqliteFileMetaCache(databasePath, Options{}) {}

SqliteFileMetaCache::SqliteFileMetaCache(const std::string& databasePath, Options options) : m_options(options) {
    if (TextUtil::IsBlank(databasePath)) {
        throw ArgumentError("The value cannot be an empty string or composed entirely of whitespace.", "databasePath");
    }
    m_path = databasePath.front() == '/' ? databasePath : posix::CurrentDirectory() + "/" + databasePath;
    auto slash = m_path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        posix::MakeDirectories(m_path.substr(0, slash), 0755, posix::FlushNewEntry);
    }
}

SqliteFileMetaCache::~SqliteFileMetaCache() {
    Dispose();
}

void SqliteFileMetaCache::Dispose() {
    std::vector<std::unique_ptr<ReadConnection>> idle;
    {
        std::lock_guard lock(m_poolMutex);
        if (m_disposed.exchange(true)) return;
        idle.swap(m_idle);
    }
    idle.clear();  // statements finalise before their connection closes (member order)
}

void SqliteFileMetaCache::ThrowIfDisposed() const {
    if (m_disposed.load()) throw ObjectDisposedError("SqliteFileMetaCache");
}

SqliteConnection SqliteFileMetaCache::OpenConnection() const {
    SqliteConnection connection = SqliteConnection::Open(m_path, SqliteOpenMode::ReadWriteCreate);
    // Only a cache: a save that finds it lost (or a row old) reads the file again. Its commits wait
    // for no flush (synchronous=NORMAL), and a flush of it that fails unseen fails nothing.
    connection.SetFlushesBestEffort();
    connection.SetBusyTimeout(kBusyTimeoutMs);
    ApplyPragmasBestEffort(connection);
    return connection;
}

void SqliteFileMetaCache::EnsureInitialized(const CancellationToken& token) {
    if (m_initialized.load(std::memory_order_acquire)) return;
    token.ThrowIfCancellationRequested();
    std::lock_guard lock(m_initMutex);
    if (m_initialized.load(std::memory_order_acquire)) return;
    SqliteConnection connection = OpenConnection();
    connection.Execute(kCreateTable);

    bool hasTicks = false;
    bool hasBlob = false;
    bool hasInode = false;
    bool hasChangeTicks = false;
    try {
        for (const auto& column : connection.TableColumns("file_meta_cache")) {
            if (TextUtil::EqualsOrdinalIgnoreCase(column, "last_write_utc_ticks")) hasTicks = true;
            if (TextUtil::EqualsOrdinalIgnoreCase(column, "chunks_blob")) hasBlob = true;
            if (TextUtil::EqualsOrdinalIgnoreCase(column, "inode")) hasInode = true;
            if (TextUtil::EqualsOrdinalIgnoreCase(column, "change_utc_ticks")) hasChangeTicks = true;
        }
        auto add = [&](bool& present, const char* statement) {
            if (present) return;
            try {
                connection.Execute(statement);
                present = true;
            } catch (const SqliteError&) {
            }
        };
        add(hasTicks, kAddTicks);
        add(hasBlob, kAddBlob);
        add(hasInode, kAddInode);
        add(hasChangeTicks, kAddChangeTicks);
    } catch (const SqliteError&) {
        // Detection failed: work with whatever was found.
    }

    bool jsonEach = false;
    if (m_options.allowJsonEach) {
        try {
            jsonEach = connection.QueryText("SELECT value FROM json_each('[\"a\"]') LIMIT 1;") == std::optional<std::string>("a");
        } catch (...) {
            // no json_each: the cache works without it
        }
    }
    m_hasTicks = hasTicks;
    m_hasBlob = hasBlob;
    m_hasIdentity = hasInode && hasChangeTicks;
    m_jsonEach = jsonEach;
    m_initialized.store(true, std::memory_order_release);
}

std::unique_ptr<SqliteFileMetaCache::ReadConnection> SqliteFileMetaCache::AcquireReadConnection() {
    {
        std::lock_guard lock(m_poolMutex);
        if (!m_idle.empty()) {
            auto connection = std::move(m_idle.back());
            m_idle.pop_back();
            if (connection->connection.IsOpen()) return connection;
        }
    }
    auto connection = std::make_unique<ReadConnection>();
    connection->connection = OpenConnection();
    try {
        connection->connection.Execute(kReadPageCachePragma);
    } catch (const SqliteError&) {
    }
    return connection;
}

void SqliteFileMetaCache::ReleaseReadConnection(std::unique_ptr<ReadConnection> connection) noexcept {
    if (!connection) return;
    try {
        std::lock_guard lock(m_poolMutex);
        if (m_disposed.load()) return;  // closed as it goes out of scope
        m_idle.push_back(std::move(connection));
    } catch (...) {
        // No memory to keep it for the next reader (a lease gives it back as it goes, while an error
        // may be unwinding): it is closed as it goes out of scope.
    }
}

void SqliteFileMetaCache::BackfillBestEffort(ReadConnection& connection, const std::string& path, std::int64_t ticks,
                                             const std::string& chunksJson) noexcept {
    try {
        auto& statement = connection.Get(connection.backfill,
                                         "UPDATE file_meta_cache SET last_write_utc_ticks = COALESCE(last_write_utc_ticks, $ticks), "
                                         "chunks_blob = COALESCE(chunks_blob, $blob) WHERE logical_path = $p;");
        StatementUse use(statement);
        std::string_view json = TextUtil::IsBlank(chunksJson) ? std::string_view("[]") : std::string_view(chunksJson);
        statement.Bind("$ticks", ticks);
        statement.BindBlob("$blob", std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
        statement.Bind("$p", path);
        statement.Run();
    } catch (...) {
        // Best effort: the row keeps working through its text columns.
    }
}

std::optional<FileMetaCacheEntry> SqliteFileMetaCache::Get(const std::string& logicalPath, const CancellationToken& token) {
    ThrowIfDisposed();
    EnsureInitialized(token);
    token.ThrowIfCancellationRequested();
    ReadLease lease(*this);
    FileMetaCacheEntry entry;
    entry.LogicalPath = logicalPath;

    if (m_hasTicks && m_hasBlob) {
        std::optional<std::int64_t> rowTicks;
        std::optional<std::string> rowBlob;
        {
            auto& statement = lease->Get(lease->singleTicksBlob,
                                         "SELECT " +
                                             WithIdentity("length, content_hash, last_write_utc_ticks, chunks_blob",
                                                          m_hasIdentity) +
                                             " FROM file_meta_cache WHERE logical_path = $p;");
            StatementUse use(statement);
            statement.Bind("$p", logicalPath);
            if (!statement.Step()) return std::nullopt;
            entry.Length = statement.GetInt64(0);
            entry.ContentHash = statement.GetText(1);
            ReadIdentity(statement, 4, entry);
            if (!statement.IsNull(2) && !statement.IsNull(3)) {
                std::int64_t ticks = statement.GetInt64(2);
                if (!FileMetaTimeText::IsValidTicks(ticks)) return std::nullopt;  // a damaged row is a miss
                entry.LastWriteTimeUtcTicks = ticks;
                entry.Chunks = ChunkListJson::Deserialize(BlobText(statement.GetBlobView(3)));
                return entry;
            }
            rowTicks = statement.GetInt64OrNull(2);
            if (!statement.IsNull(3)) rowBlob = std::string(BlobText(statement.GetBlobView(3)));
        }
        // A row written before the upgrade: read the text columns, then fill the new ones.
        std::string timeText;
        std::string chunksJson;
        {
            auto& statement = lease->Get(lease->singleTextTail,
                                         "SELECT last_write_utc, chunks_json FROM file_meta_cache WHERE logical_path = $p;");
            StatementUse use(statement);
            statement.Bind("$p", logicalPath);
            if (!statement.Step()) return std::nullopt;
            timeText = statement.GetTextOrNull(0).value_or("");
            chunksJson = statement.GetTextOrNull(1).value_or("");
        }
        entry.LastWriteTimeUtcTicks = FileMetaTimeText::ParseFallback(timeText);
        entry.Chunks = ChunkListJson::Deserialize(chunksJson);
        BackfillBestEffort(*lease, logicalPath, rowTicks.value_or(entry.LastWriteTimeUtcTicks), rowBlob ? *rowBlob : chunksJson);
        return entry;
    }

    auto& statement = lease->Get(lease->singleText,
                                 "SELECT length, last_write_utc, content_hash, chunks_json FROM file_meta_cache WHERE logical_path = $p;");
    StatementUse use(statement);
    statement.Bind("$p", logicalPath);
    if (!statement.Step()) return std::nullopt;
    entry.Length = statement.GetInt64(0);
    entry.LastWriteTimeUtcTicks = FileMetaTimeText::ParseFallback(statement.GetTextOrNull(1).value_or(""));
    entry.ContentHash = statement.GetText(2);
    entry.Chunks = ChunkListJson::Deserialize(statement.GetTextOrNull(3).value_or(""));
    return entry;
}

void SqliteFileMetaCache::RunInLists(ReadConnection&, SqliteStatement& statement, std::span<const std::string_view> paths,
                                     const CancellationToken& token, const std::function<void(SqliteStatement&)>& onRow) {
    for (std::size_t start = 0; start < paths.size(); start += kInListSize) {
        token.ThrowIfCancellationRequested();
        std::size_t count = std::min<std::size_t>(kInListSize, paths.size() - start);
        // Reset clears every binding: the parameters beyond this slice hold NULL, which matches no row.
        StatementUse use(statement);
        for (std::size_t i = 0; i < count; ++i) statement.Bind(static_cast<int>(i + 1), paths[start + i]);
        ++m_inListQueries;
        while (statement.Step()) onRow(statement);
    }
}

void SqliteFileMetaCache::FetchFallbackAndBackfill(
    ReadConnection& connection, const std::vector<std::string>& missing,
    const std::unordered_map<std::string, std::pair<std::string, std::int64_t>>& known,
    std::unordered_map<std::string, FileMetaCacheEntry>& result, const CancellationToken& token) {
    struct OldRow {
        std::string path;
        std::int64_t ticks;
        std::string chunksJson;
    };
    std::vector<OldRow> rows;
    auto& statement = connection.Get(connection.fallbackIn, InListSql(kFallbackColumns));
    const std::vector<std::string_view> paths(missing.begin(), missing.end());
    RunInLists(connection, statement, paths, token, [&](SqliteStatement& row) {
        std::string path = row.GetText(0);
        auto it = known.find(path);
        if (it == known.end()) return;
        FileMetaCacheEntry entry;
        entry.LogicalPath = path;
        entry.ContentHash = it->second.first;
        entry.Length = it->second.second;
        entry.LastWriteTimeUtcTicks = FileMetaTimeText::ParseFallback(row.GetTextOrNull(1).value_or(""));
        std::string json = row.GetTextOrNull(2).value_or("");
        entry.Chunks = ChunkListJson::Deserialize(json);
        rows.push_back({path, entry.LastWriteTimeUtcTicks, std::move(json)});
        result[path] = std::move(entry);
    });
    for (const auto& row : rows) BackfillBestEffort(connection, row.path, row.ticks, row.chunksJson);
}

std::unordered_map<std::string, FileMetaCacheEntry> SqliteFileMetaCache::GetMany(const std::vector<std::string>& logicalPaths,
                                                                                 const CancellationToken& token) {
    ThrowIfDisposed();
    std::unordered_map<std::string, FileMetaCacheEntry> result;
    EnsureInitialized(token);
    if (logicalPaths.empty()) return result;

    // Each path asked for once, in key order (the order the index holds them in).
    std::vector<std::string_view> selected;
    selected.reserve(logicalPaths.size());
    for (const auto& path : logicalPaths) {
        token.ThrowIfCancellationRequested();
        if (!path.empty()) selected.push_back(path);
    }
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    if (selected.empty()) return result;

    ReadLease lease(*this);
    const bool ticksAndBlob = m_hasTicks && m_hasBlob;
    std::vector<std::string> missing;
    std::unordered_map<std::string, std::pair<std::string, std::int64_t>> known;

    std::function<void(SqliteStatement&)> onRow;
    if (ticksAndBlob) {
        onRow = [&](SqliteStatement& row) {
            std::string path = row.GetText(0);
            if (row.IsNull(3) || row.IsNull(4)) {
                known[path] = {row.GetText(2), row.GetInt64(1)};
                missing.push_back(std::move(path));
                return;
            }
            std::int64_t ticks = row.GetInt64(3);
            if (!FileMetaTimeText::IsValidTicks(ticks)) return;  // a damaged row is a miss
            FileMetaCacheEntry entry;
            entry.LogicalPath = path;
            entry.Length = row.GetInt64(1);
            entry.ContentHash = row.GetText(2);
            entry.LastWriteTimeUtcTicks = ticks;
            entry.Chunks = ChunkListJson::Deserialize(BlobText(row.GetBlobView(4)));
            ReadIdentity(row, 5, entry);
            result[std::move(path)] = std::move(entry);
        };
    } else {
        onRow = [&](SqliteStatement& row) {
            FileMetaCacheEntry entry;
            entry.LogicalPath = row.GetText(0);
            entry.Length = row.GetInt64(1);
            entry.LastWriteTimeUtcTicks = FileMetaTimeText::ParseFallback(row.GetTextOrNull(2).value_or(""));
            entry.ContentHash = row.GetText(3);
            entry.Chunks = ChunkListJson::Deserialize(row.GetTextOrNull(4).value_or(""));
            std::string key = entry.LogicalPath;
            result[std::move(key)] = std::move(entry);
        };
    }

    bool done = false;
    if (m_jsonEach && selected.size() > static_cast<std::size_t>(kInListSize)) {
        auto& statement = ticksAndBlob ? lease->Get(lease->ticksBlobJsonEach,
                                                    JsonEachSql(WithIdentity(kTicksBlobJoinColumns, m_hasIdentity, "f.")))
                                       : lease->Get(lease->textJsonEach, JsonEachSql(kTextJoinColumns));
        try {
            token.ThrowIfCancellationRequested();
            StatementUse use(statement);
            statement.Bind("$paths", BuildJsonArrayOfStrings(selected));
            ++m_jsonEachQueries;
            while (statement.Step()) onRow(statement);
            done = true;
        } catch (const SqliteError&) {
            // json_each is not usable after all: IN lists from now on, starting this batch over.
            m_jsonEach = false;
            result.clear();
            missing.clear();
            known.clear();
        }
    }
    if (!done) {
        auto& statement = ticksAndBlob ? lease->Get(lease->ticksBlobIn, InListSql(WithIdentity(kTicksBlobColumns, m_hasIdentity)))
                                       : lease->Get(lease->textIn, InListSql(kTextColumns));
        RunInLists(*lease, statement, selected, token, onRow);
    }
    if (!missing.empty()) FetchFallbackAndBackfill(*lease, missing, known, result, token);
    return result;
}

std::string SqliteFileMetaCache::BuildUpsertSql() const {
    const bool ticks = m_hasTicks;
    const bool blob = m_hasBlob;
    std::string columns = "logical_path, length, last_write_utc";
    std::string values = "$p, $len, $lw";
    std::string updates = "length = excluded.length, last_write_utc = excluded.last_write_utc";
    if (ticks) {
        columns += ", last_write_utc_ticks";
        values += ", $ticks";
        updates += ", last_write_utc_ticks = excluded.last_write_utc_ticks";
    }
    columns += ", content_hash, chunks_json";
    values += ", $hash, $json";
    updates += ", content_hash = excluded.content_hash, chunks_json = excluded.chunks_json";
    if (blob) {
        columns += ", chunks_blob";
        values += ", $blob";
        updates += ", chunks_blob = excluded.chunks_blob";
    }
    if (m_hasIdentity) {
        columns += ", inode, change_utc_ticks";
        values += ", $inode, $ctime";
        updates += ", inode = excluded.inode, change_utc_ticks = excluded.change_utc_ticks";
    }
    return "INSERT INTO file_meta_cache (" + columns + ") VALUES (" + values + ") ON CONFLICT(logical_path) DO UPDATE SET " +
           updates + ";";
}

namespace {

void BindUpsert(SqliteStatement& statement, const FileMetaCacheEntry& entry, bool ticks, bool blob, bool identity) {
    const std::string json = ChunkListJson::Serialize(entry.Chunks);
    statement.Bind("$p", entry.LogicalPath);
    statement.Bind("$len", entry.Length);
    statement.Bind("$lw", FileMetaTimeText::Format(entry.LastWriteTimeUtcTicks));
    if (ticks) statement.Bind("$ticks", entry.LastWriteTimeUtcTicks);
    statement.Bind("$hash", entry.ContentHash);
    statement.Bind("$json", json);
    if (blob) {
        statement.BindBlob("$blob", std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    }
    if (identity) {
        statement.Bind("$inode", static_cast<std::int64_t>(entry.Inode));
        statement.Bind("$ctime", entry.ChangeTimeUtcTicks);
    }
}

} // namespace

void SqliteFileMetaCache::Upsert(const FileMetaCacheEntry& entry, const CancellationToken& token) {
    ThrowIfDisposed();
    EnsureInitialized(token);
    token.ThrowIfCancellationRequested();
    SqliteConnection connection = OpenConnection();
    auto statement = connection.Prepare(BuildUpsertSql());
    BindUpsert(statement, entry, m_hasTicks, m_hasBlob, m_hasIdentity);
    statement.Run();
}

void SqliteFileMetaCache::UpsertMany(const std::vector<FileMetaCacheEntry>& entries, const CancellationToken& token) {
    ThrowIfDisposed();
    if (entries.empty()) return;
    EnsureInitialized(token);
    SqliteConnection connection = OpenConnection();
    const bool ticks = m_hasTicks;
    const bool blob = m_hasBlob;
    const bool identity = m_hasIdentity;
    {
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        auto statement = connection.Prepare(BuildUpsertSql());
        for (const auto& entry : entries) {
            token.ThrowIfCancellationRequested();
            statement.Reset();
            BindUpsert(statement, entry, ticks, blob, identity);
            statement.Run();
        }
        statement.Reset();
        transaction.Commit();
    }
}

} // namespace kavel
