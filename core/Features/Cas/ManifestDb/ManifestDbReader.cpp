// ManifestDbReader: the reader object, its connections, the schema probe, the tree object store
// and snapshot resolution.
//
// Resolution of "@N" counts completed snapshots of a space newest first (every row when the
// database predates the status column). Resolution by id takes an exact, case-sensitive match of
// any status first, then a unique prefix; the prefix is matched literally (LIKE with '%', '_' and
// the escape character escaped), ASCII letters ignoring case.
//
// Every selection of snapshot rows by space or id reads them from the table itself ("NOT INDEXED"):
// an index of snapshots that disagrees with its table (one damaged page of
// ix_snapshots_space_status_seq or of the (space, snapshot_id) key) would otherwise give another
// space's row, another snapshot's seq, or no row at all, and the command would act on the wrong
// snapshot. A scan of the snapshot table costs milliseconds even at 100,000 rows; reads by seq go
// through the table's own key.

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include <array>
#include <map>
#include <new>
#include <set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"

namespace kavel {

namespace {

// The path made absolute and lexically normalised ("." and ".." segments, doubled slashes).
std::string MakeAbsolute(const std::string& path) {
    std::string full = path.starts_with('/') ? path : posix::CurrentDirectory() + "/" + path;
    std::vector<std::string> parts;
    for (const auto& part : TextUtil::Split(full, '/', TextUtil::SplitOptions::RemoveEmpty)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string result;
    for (const auto& part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

// The folder part of a path (without trailing separators), or nothing for a root or a bare name.
std::optional<std::string> DirectoryOf(const std::string& path) {
    std::string trimmed = path;
    if (trimmed.empty() || trimmed == "/") return std::nullopt;
    auto slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return std::string("/");
    std::string dir = trimmed.substr(0, slash);
    while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
    return dir;
}

constexpr int kBusyTimeoutMilliseconds = 30000;

std::string EscapeLike(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

} // namespace

ManifestDbReader::ManifestDbReader(const std::string& dbPath) {
    if (TextUtil::IsBlank(dbPath)) throw ArgumentNullError("dbPath");
    m_dbPath = MakeAbsolute(dbPath);
}

SqliteConnection ManifestDbReader::OpenConnection(const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    auto status = posix::Stat(m_dbPath);
    if (!status || status->kind == posix::FileKind::Directory) {
        throw FileNotFoundError("Manifest DB not found at '" + m_dbPath + "'.");
    }
    auto connection = SqliteConnection::Open(m_dbPath, SqliteOpenMode::ReadOnly);
    // A statement meeting a locked database (a writer's checkpoint, a database not in WAL mode)
    // waits up to 30 seconds before failing, as the usual SQLite bindings do by default.
    connection.SetBusyTimeout(kBusyTimeoutMilliseconds);
    connection.Execute("PRAGMA query_only = ON;");
    return connection;
}

SqliteConnection ManifestDbReader::TakeConnection(const CancellationToken& token) const {
    {
        std::lock_guard lock(m_idleMutex);
        if (!m_idle.empty()) {
            token.ThrowIfCancellationRequested();
            SqliteConnection connection = std::move(m_idle.back());
            m_idle.pop_back();
            return connection;
        }
    }
    return OpenConnection(token);
}

void ManifestDbReader::KeepIdleConnection(SqliteConnection connection) const noexcept {
    if (!connection.IsOpen() || connection.InTransaction()) return;
    std::lock_guard lock(m_idleMutex);
    try {
        if (m_idle.size() < kMaxIdleConnections) m_idle.push_back(std::move(connection));
    } catch (const std::bad_alloc&) {
        // No room to keep it: closed as it goes out of scope; the read it served stands.
    }
}

ManifestDbSchemaInfo ManifestDbReader::EnsureSchema(SqliteConnection& connection, const CancellationToken& token) {
    {
        std::lock_guard lock(m_mutex);
        if (m_schema) return *m_schema;
    }
    // Probed outside the lock; two first uses may both probe, and either result serves.
    auto schema = ProbeSchema(connection, token);
    std::lock_guard lock(m_mutex);
    if (!m_schema) m_schema = schema;
    return *m_schema;
}

ManifestDbSchemaInfo ManifestDbReader::ProbeSchema(SqliteConnection& connection, const CancellationToken& token) {
    // Table and column names compare ignoring case, as SQLite itself does.
    static constexpr std::array<const char*, 8> kTables = {
        "snapshots", "files", "file_chunks", "dirs", "symlinks", "contents", "content_chunks", "trees"};
    std::map<std::string, std::set<std::string>> columns;  // both keys lower-cased (ASCII)
    for (const char* table : kTables) {
        token.ThrowIfCancellationRequested();
        auto statement = connection.Prepare(std::string("PRAGMA table_info(") + table + ");");
        auto& names = columns[table];
        while (statement.Step()) names.insert(TextUtil::ToLowerAscii(statement.GetText(1)));
    }
    auto has = [&](const char* table, const char* column) {
        auto it = columns.find(table);
        return it != columns.end() && it->second.contains(column);
    };
    ManifestDbSchemaInfo info;
    info.FilesHasPathKey = has("files", "path_key");
    info.FilesHasFileId = has("files", "file_id");
    info.FileChunksHasPathKey = has("file_chunks", "path_key");
    info.FileChunksHasFileId = has("file_chunks", "file_id");
    info.DirsHasPathKey = has("dirs", "path_key");
    info.SymlinksHasPathKey = has("symlinks", "path_key");
    info.SnapshotsHasIsWindows = has("snapshots", "is_windows");
    info.SnapshotsHasCaseSensitive = has("snapshots", "case_sensitive");
    info.SnapshotsHasStatus = has("snapshots", "status");
    info.SnapshotsHasVersion = has("snapshots", "version");
    info.SnapshotsHasSnapshotRootRel = has("snapshots", "snapshot_root_rel");
    info.SnapshotsHasCreatedUtcTicks = has("snapshots", "created_utc_ticks");
    info.SnapshotsHasRootTreeHash = has("snapshots", "root_tree_hash");
    info.SnapshotsHasFileCount = has("snapshots", "file_count");
    info.SnapshotsHasDirCount = has("snapshots", "dir_count");
    info.SnapshotsHasSymlinkCount = has("snapshots", "symlink_count");
    info.SnapshotsHasTotalBytes = has("snapshots", "total_bytes");
    info.TreesHasEntryCount = has("trees", "entry_count");
    info.TreesHasPayload = has("trees", "payload");
    info.ContentsHasBytes = has("contents", "bytes");
    info.ContentChunksHasChunkId = has("content_chunks", "chunk_id");
    info.ContentChunksHasChunkLen = has("content_chunks", "chunk_len");
    return info;
}

std::optional<std::string> ManifestDbReader::TryGetTreeStoreRootFromDbPath(const std::string& dbPath) {
    if (TextUtil::IsBlank(dbPath)) return std::nullopt;
    auto folder = DirectoryOf(dbPath);
    if (!folder || TextUtil::IsBlank(*folder)) return std::nullopt;
    auto parent = DirectoryOf(*folder);
    if (!parent || TextUtil::IsBlank(*parent)) return std::nullopt;
    return *parent == "/" ? std::string("/trees") : *parent + "/trees";
}

ManifestSnapshotRef ManifestDbReader::ResolveLatestSnapshot(const std::string& space, std::int32_t offsetFromLatest,
                                                            const CancellationToken& token) {
    if (TextUtil::IsBlank(space)) throw ArgumentNullError("space");
    if (offsetFromLatest < 0) throw ArgumentOutOfRangeError("offsetFromLatest");
    token.ThrowIfCancellationRequested();

    auto connection = OpenConnection(token);
    auto schema = EnsureSchema(connection, token);
    const std::string statusFilter = AndSnapshotIsComplete(schema.SnapshotsHasStatus);

    auto select = connection.Prepare("SELECT seq, snapshot_id FROM snapshots NOT INDEXED WHERE space = $space" +
                                     statusFilter + " ORDER BY seq DESC LIMIT 1 OFFSET $off;");
    select.Bind("$space", space);
    select.Bind("$off", static_cast<std::int64_t>(offsetFromLatest));
    if (select.Step()) return ManifestSnapshotRef{select.GetInt64(0), select.GetText(1)};

    token.ThrowIfCancellationRequested();
    auto count =
        connection.Prepare("SELECT COUNT(1) FROM snapshots NOT INDEXED WHERE space = $space" + statusFilter + ";");
    count.Bind("$space", space);
    std::int64_t total = count.Step() ? count.GetInt64(0) : 0;
    if (total < 1) throw InvalidOperationError("No snapshots found for space '" + space + "'.");
    throw InvalidOperationError("Snapshot selector '@" + std::to_string(offsetFromLatest) +
                                "' is out of range for space '" + space + "'. Max is '@" +
                                std::to_string(total - 1) + "'.");
}

std::vector<ManifestSnapshotRef> ManifestDbReader::ListLatestSnapshots(const std::string& space,
                                                                      const CancellationToken& token) {
    return ListLatestSnapshots(space, 0, token);
}

std::vector<ManifestSnapshotRef> ManifestDbReader::ListLatestSnapshots(const std::string& space, std::int32_t limit,
                                                                      const CancellationToken& token) {
    if (TextUtil::IsBlank(space)) throw ArgumentNullError("space");
    if (limit < 0) throw ArgumentOutOfRangeError("limit", "limit must be > 0.");
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    auto schema = EnsureSchema(connection, token);
    return ReadLatestSnapshots(connection, schema, space, limit, token);
}

std::vector<ManifestSnapshotRef> ManifestDbReader::ReadLatestSnapshots(SqliteConnection& connection,
                                                                      const ManifestDbSchemaInfo& schema,
                                                                      const std::string& space, std::int64_t limit,
                                                                      const CancellationToken& token) {
    auto select = connection.Prepare("SELECT seq, snapshot_id FROM snapshots NOT INDEXED WHERE space = $space" +
                                     AndSnapshotIsComplete(schema.SnapshotsHasStatus) + " ORDER BY seq DESC" +
                                     (limit > 0 ? " LIMIT $limit;" : ";"));
    select.Bind("$space", space);
    if (limit > 0) select.Bind("$limit", limit);
    std::vector<ManifestSnapshotRef> refs;
    while (select.Step()) {
        token.ThrowIfCancellationRequested();
        refs.push_back(ManifestSnapshotRef{select.GetInt64(0), select.GetText(1)});
    }
    return refs;
}

std::string ManifestDbReader::SnapshotNotFoundMessage(std::string_view typed, std::string_view space) {
    return "Snapshot " + TerminalText::Cite(typed) + " not found in space " + TerminalText::Cite(space) + ".";
}

ManifestSnapshotRef ManifestDbReader::ResolveSnapshotById(const std::string& space,
                                                          const std::string& snapshotIdOrPrefix,
                                                          const CancellationToken& token) {
    if (TextUtil::IsBlank(space)) throw ArgumentNullError("space");
    if (TextUtil::IsBlank(snapshotIdOrPrefix)) throw ArgumentNullError("snapshotIdOrPrefix");
    token.ThrowIfCancellationRequested();
    const std::string id = TextUtil::Trim(snapshotIdOrPrefix);
    // The messages name the text as the caller gave it, white space included, so that a selector
    // typed as " @1" is not shown as the "@1" it was not read as.
    const std::string& typed = snapshotIdOrPrefix;

    auto connection = OpenConnection(token);

    std::vector<ManifestSnapshotRef> rows;
    {
        auto exact = connection.Prepare(
            "SELECT seq, snapshot_id FROM snapshots NOT INDEXED WHERE space = $space AND snapshot_id = $id LIMIT 2;");
        exact.Bind("$space", space);
        exact.Bind("$id", id);
        while (exact.Step()) rows.push_back({exact.GetInt64(0), exact.GetText(1)});
    }
    if (rows.size() == 1) return rows.front();
    if (rows.size() > 1) {
        throw InvalidOperationError("SnapshotId '" + typed + "' is not unique in space '" + space + "'.");
    }

    token.ThrowIfCancellationRequested();
    // A text longer than every id of the space is the prefix of none (and could exceed what SQLite
    // accepts as a LIKE pattern).
    auto longest = connection.Prepare(
        "SELECT max(length(CAST(snapshot_id AS BLOB))) FROM snapshots NOT INDEXED WHERE space = $space;");
    longest.Bind("$space", space);
    const bool mayBePrefix = longest.Step() && !longest.IsNull(0) &&
                             static_cast<std::int64_t>(id.size()) <= longest.GetInt64(0);
    if (mayBePrefix) {
        auto prefix = connection.Prepare(
            "SELECT seq, snapshot_id FROM snapshots NOT INDEXED WHERE space = $space AND snapshot_id LIKE "
            "$prefix || '%' ESCAPE '\\' ORDER BY seq DESC LIMIT 3;");
        prefix.Bind("$space", space);
        prefix.Bind("$prefix", EscapeLike(id));
        while (prefix.Step()) rows.push_back({prefix.GetInt64(0), prefix.GetText(1)});
    }
    if (rows.empty()) throw InvalidOperationError(SnapshotNotFoundMessage(typed, space));
    if (rows.size() == 1) return rows.front();

    // The examples are ids the user can name with any command: completed snapshots only (a pending
    // row is a save still running or killed, whose id no listing shows).
    std::string message = "Snapshot prefix '" + typed + "' is ambiguous in space '" + space + "'.";
    const auto schema = EnsureSchema(connection, token);
    auto examples = connection.Prepare(
        "SELECT snapshot_id FROM snapshots NOT INDEXED WHERE space = $space AND snapshot_id LIKE $prefix || '%' "
        "ESCAPE '\\'" + AndSnapshotIsComplete(schema.SnapshotsHasStatus) + " ORDER BY seq DESC LIMIT 2;");
    examples.Bind("$space", space);
    examples.Bind("$prefix", EscapeLike(id));
    std::string listed;
    while (examples.Step()) listed += (listed.empty() ? " Examples: '" : ", '") + examples.GetText(0) + "'";
    throw InvalidOperationError(message + (listed.empty() ? "" : listed + "."));
}

ManifestSnapshotRef ManifestDbReader::ResolveSelector(const std::string& space, const ParsedSnapshotSelector& selector,
                                                      const CancellationToken& token) {
    switch (selector.Form) {
    case ParsedSnapshotSelector::Kind::Index: return ResolveLatestSnapshot(space, selector.Index, token);
    case ParsedSnapshotSelector::Kind::IdText: return ResolveSnapshotById(space, selector.Text, token);
    case ParsedSnapshotSelector::Kind::Invalid: break;
    }
    throw ArgumentError(selector.Text);
}

} // namespace kavel
