// ManifestDbReader: single snapshot rows read by seq, snapshot lists, and the snapshot reads on a
// connection the caller opened.
//
// Each read selects the columns the probed schema has; a column an older database lacks is either
// left out of the select list (header, metadata, lists: the record keeps its default) or replaced
// by a constant (base row, tree metadata), as each record's comment says.

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"

namespace kavel {

namespace {

// smallest is the lowest seq accepted: ReadSnapshotBaseRow passes 1 and so refuses 0, while the
// other callers pass 0.
void CheckSeq(std::int64_t seq, std::int64_t smallest) {
    if (seq < smallest) throw ArgumentOutOfRangeError("seq");
}

// An absent limit is accepted and means the full list; 0 and below throw. The check also guards
// the lists' reserve calls, where a negative number cast to size_t would become huge, and the
// queries, since SQLite takes a negative LIMIT as no limit.
void CheckLimit(const std::optional<std::int32_t>& limit) {
    if (limit && *limit < 1) throw ArgumentOutOfRangeError("limit", "limit must be > 0.");
}

[[noreturn]] void ThrowSeqNotFound(std::int64_t seq) {
    throw InvalidOperationError("Snapshot seq=" + std::to_string(seq) + " not found.");
}

// The lists sort the snapshot table's own rows (no index gives their order), a sort SQLite would
// otherwise spill to a file in the temporary folder once the rows pass a few megabytes: a full or
// missing temporary folder would then fail a read. The sort holds no more than the list returned.
void SortInMemory(SqliteConnection& connection) { connection.Execute("PRAGMA temp_store = MEMORY;"); }

std::int32_t ReadInt32(const SqliteStatement& statement, int column) {
    return static_cast<std::int32_t>(statement.GetInt64(column));
}

// The snapshots row of seq read with the select list columns, stepped to that row; nothing when
// there is no such row.
std::optional<SqliteStatement> SelectSnapshotRow(SqliteConnection& connection, const std::string& columns,
                                                 std::int64_t seq) {
    auto statement = connection.Prepare("SELECT " + columns + " FROM snapshots WHERE seq = $seq LIMIT 1;");
    statement.Bind("$seq", seq);
    if (!statement.Step()) return std::nullopt;
    // The statement is handed over still standing on its row, so callers read columns at once
    // without Step. Their connection has to stay open while they do.
    return statement;
}

// A record with Seq, Space and SnapshotId read from the first three columns.
template <typename Row>
Row ReadSnapshotIdentity(const SqliteStatement& statement) {
    // Works only for select lists that start with seq, space and snapshot_id in that order, as
    // ColumnList's initial text does.
    Row row;
    row.Seq = statement.GetInt64(0);
    row.Space = statement.GetText(1);
    row.SnapshotId = statement.GetText(2);
    return row;
}

// The columns of a base row after its identity, read from 3 to 12 in the order of
// ManifestSnapshotBaseRow: version, snapshot_root_rel, is_windows, case_sensitive, status,
// root_tree_hash, file_count, dir_count, symlink_count, total_bytes.
void ReadBaseRowColumns(const SqliteStatement& statement, ManifestSnapshotBaseRow& row) {
    // The fixed positions hold only when each of the ten columns has a place in the select list,
    // even one the database lacks. ReadSnapshotBaseRow gets this from AddOr; ReadSnapshotRecord
    // names all the columns itself.
    row.Version = statement.GetText(3);
    row.SnapshotRootRel = statement.GetText(4);
    row.IsWindows = statement.GetInt64(5) != 0;
    row.CaseSensitive = statement.GetInt64(6) != 0;
    row.Status = ReadInt32(statement, 7);
    row.RootTreeHash = statement.GetTextOrNull(8);
    row.FileCount = statement.GetInt64(9);
    row.DirCount = statement.GetInt64(10);
    row.SymlinkCount = statement.GetInt64(11);
    row.TotalBytes = statement.GetInt64(12);
}

// A select list: seq, space and snapshot_id, then the optional columns appended, read back in the
// same order.
class ColumnList {
public:
    // Adds column when present; gives its index, or -1.
    int Add(bool present, const char* column) {
        // An absent column takes no position, so later ones move up. With version missing and
        // snapshot_root_rel and is_windows present, the three calls give -1, 3 and 4.
        if (!present) return -1;
        m_text += ", ";
        m_text += column;
        return m_count++;
    }
    // Adds column when present, else the constant expression.
    int AddOr(bool present, const char* column, const std::string& constant) {
        // Takes a position whether or not the column exists, so in a list built of AddOr calls
        // alone the indexes are the same for any schema.
        m_text += ", ";
        m_text += present ? std::string(column) : constant;
        return m_count++;
    }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text = "seq, space, snapshot_id";
    // Counts the columns already in m_text, so the first one added gets index 3. Text and count
    // must change together.
    int m_count = 3;
};

} // namespace

// An unknown seq gives nothing rather than an error, unlike in GetSnapshotHeader and
// GetSnapshotMeta.
std::optional<ManifestSnapshotBaseRow> ManifestDbReader::ReadSnapshotBaseRow(std::int64_t seq,
                                                                             const CancellationToken& token) {
    CheckSeq(seq, 1);
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    auto schema = EnsureSchema(connection, token);

    ColumnList columns;
    // These ten calls must stay in the order ReadBaseRowColumns reads: version lands at 3,
    // total_bytes at 12. Swapping two would fill the wrong fields, and nothing here would notice.
    columns.AddOr(schema.SnapshotsHasVersion, "version", "'' AS version");
    columns.AddOr(schema.SnapshotsHasSnapshotRootRel, "snapshot_root_rel", "'' AS snapshot_root_rel");
    columns.AddOr(schema.SnapshotsHasIsWindows, "is_windows", "0 AS is_windows");
    columns.AddOr(schema.SnapshotsHasCaseSensitive, "case_sensitive", "1 AS case_sensitive");
    columns.AddOr(schema.SnapshotsHasStatus, "status", ToSql(ManifestSnapshotStatus::Complete) + " AS status");
    // NULL rather than '' lets RootTreeHash come back unset, which a caller can tell from a stored
    // hash.
    columns.AddOr(schema.SnapshotsHasRootTreeHash, "root_tree_hash", "NULL AS root_tree_hash");
    columns.AddOr(schema.SnapshotsHasFileCount, "file_count", "0 AS file_count");
    columns.AddOr(schema.SnapshotsHasDirCount, "dir_count", "0 AS dir_count");
    columns.AddOr(schema.SnapshotsHasSymlinkCount, "symlink_count", "0 AS symlink_count");
    columns.AddOr(schema.SnapshotsHasTotalBytes, "total_bytes", "0 AS total_bytes");

    auto found = SelectSnapshotRow(connection, columns.Text(), seq);
    if (!found) return std::nullopt;
    auto row = ReadSnapshotIdentity<ManifestSnapshotBaseRow>(*found);
    ReadBaseRowColumns(*found, row);
    return row;
}

// Keeps the index of each column it could select and reads by it, since the positions shift with
// the schema. A missing snapshot throws.
ManifestSnapshotHeader ManifestDbReader::GetSnapshotHeader(std::int64_t seq, const CancellationToken& token) {
    CheckSeq(seq, 0);
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    auto schema = EnsureSchema(connection, token);

    ColumnList columns;
    int version = columns.Add(schema.SnapshotsHasVersion, "version");
    int rootRel = columns.Add(schema.SnapshotsHasSnapshotRootRel, "snapshot_root_rel");
    int isWindows = columns.Add(schema.SnapshotsHasIsWindows, "is_windows");
    int status = columns.Add(schema.SnapshotsHasStatus, "status");
    int fileCount = columns.Add(schema.SnapshotsHasFileCount, "file_count");
    int symlinkCount = columns.Add(schema.SnapshotsHasSymlinkCount, "symlink_count");
    int totalBytes = columns.Add(schema.SnapshotsHasTotalBytes, "total_bytes");

    auto found = SelectSnapshotRow(connection, columns.Text(), seq);
    if (!found) ThrowSeqNotFound(seq);
    const auto& statement = *found;
    auto header = ReadSnapshotIdentity<ManifestSnapshotHeader>(statement);
    // An index of -1 means the column was not selected; reading it is skipped and the field keeps
    // its value from the record's construction.
    if (version >= 0) header.Version = statement.GetText(version);
    if (rootRel >= 0) header.SnapshotRootRel = statement.GetText(rootRel);
    if (isWindows >= 0) header.IsWindows = statement.GetInt64(isWindows) != 0;
    if (status >= 0) header.Status = ReadInt32(statement, status);
    if (fileCount >= 0) header.FileCount = statement.GetInt64(fileCount);
    if (symlinkCount >= 0) header.SymlinkCount = statement.GetInt64(symlinkCount);
    if (totalBytes >= 0) header.TotalBytes = statement.GetInt64(totalBytes);
    return header;
}

ManifestSnapshotMeta ManifestDbReader::GetSnapshotMeta(std::int64_t seq, const CancellationToken& token) {
    CheckSeq(seq, 0);
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    auto schema = EnsureSchema(connection, token);

    ColumnList columns;
    int isWindows = columns.Add(schema.SnapshotsHasIsWindows, "is_windows");
    int status = columns.Add(schema.SnapshotsHasStatus, "status");

    auto found = SelectSnapshotRow(connection, columns.Text(), seq);
    if (!found) ThrowSeqNotFound(seq);
    const auto& statement = *found;
    auto meta = ReadSnapshotIdentity<ManifestSnapshotMeta>(statement);
    if (isWindows >= 0) meta.IsWindows = statement.GetInt64(isWindows) != 0;
    if (status >= 0) meta.Status = ReadInt32(statement, status);
    return meta;
}

// Opens its own connection and leaves the work to ReadSnapshotTreeMeta, which callers that already
// hold a connection and its schema can use directly.
ManifestSnapshotTreeMeta ManifestDbReader::GetSnapshotTreeMeta(std::int64_t seq, const CancellationToken& token) {
    CheckSeq(seq, 0);
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    return ReadSnapshotTreeMeta(connection, EnsureSchema(connection, token), seq);
}

ManifestSnapshotTreeMeta ManifestDbReader::ReadSnapshotTreeMeta(SqliteConnection& connection,
                                                                const ManifestDbSchemaInfo& schema, std::int64_t seq) {
    // No constant is substituted for these three: the caller gets an error instead of a guessed
    // case rule or an absent tree. The check comes before the query, so it throws even when seq
    // does not exist.
    if (!schema.SnapshotsHasIsWindows || !schema.SnapshotsHasCaseSensitive || !schema.SnapshotsHasRootTreeHash) {
        throw InvalidOperationError("Manifest DB schema is missing required snapshot columns.");
    }

    // The NULL keeps root_tree_hash at index 6 when there is no status column.
    const std::string status = schema.SnapshotsHasStatus ? "status" : "NULL AS status";
    auto found = SelectSnapshotRow(
        connection, "seq, space, snapshot_id, is_windows, case_sensitive, " + status + ", root_tree_hash", seq);
    if (!found) ThrowSeqNotFound(seq);
    const auto& statement = *found;
    auto meta = ReadSnapshotIdentity<ManifestSnapshotTreeMeta>(statement);
    meta.IsWindows = statement.GetInt64(3) != 0;
    meta.CaseSensitive = statement.GetInt64(4) != 0;
    // Covers both a missing column and a stored NULL; in either case Status keeps its default.
    if (!statement.IsNull(5)) meta.Status = ReadInt32(statement, 5);
    auto root = statement.GetTextOrNull(6);
    // A snapshot whose root hash is NULL exists but has no tree to read, so it gets its own
    // message, apart from the not-found one.
    if (!root) throw InvalidOperationError("Snapshot does not have root_tree_hash.");
    meta.RootTreeHash = std::move(*root);
    return meta;
}

// An empty result can mean three things: the schema has no created_utc_ticks, the seq has no row,
// or the stored value is NULL.
std::optional<std::int64_t> ManifestDbReader::GetSnapshotCreatedUtcTicks(std::int64_t seq,
                                                                         const CancellationToken& token) {
    CheckSeq(seq, 0);
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    auto schema = EnsureSchema(connection, token);
    if (!schema.SnapshotsHasCreatedUtcTicks) return std::nullopt;
    auto found = SelectSnapshotRow(connection, "created_utc_ticks", seq);
    if (!found) return std::nullopt;
    return found->GetInt64OrNull(0);
}

std::vector<std::string> ManifestDbReader::ListSnapshotIdsBySpaceOrderedByIdDesc(
    const std::string& space, std::optional<std::int32_t> limit, const CancellationToken& token) {
    if (TextUtil::IsBlank(space)) throw ArgumentNullError("space");
    CheckLimit(limit);
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    auto schema = EnsureSchema(connection, token);
    SortInMemory(connection);

    // NOT INDEXED bars SQLite from using an index here, so the space test and the ids come from
    // the table's own rows.
    std::string sql = "SELECT snapshot_id FROM snapshots NOT INDEXED WHERE space = $space";
    sql += AndSnapshotIsComplete(schema.SnapshotsHasStatus);
    sql += " ORDER BY snapshot_id DESC";
    // The placeholder is in the text only when limit is set, and the Bind below tests the same
    // condition; the two must agree.
    if (limit) sql += " LIMIT $lim";
    sql += ";";
    auto statement = connection.Prepare(sql);
    statement.Bind("$space", space);
    if (limit) statement.Bind("$lim", static_cast<std::int64_t>(*limit));

    std::vector<std::string> ids;
    ids.reserve(limit ? static_cast<std::size_t>(*limit) : 128);
    while (statement.Step()) {
        token.ThrowIfCancellationRequested();
        auto id = statement.GetTextOrNull(0);
        // NULL and blank ids are dropped after LIMIT has been applied, so a limit of 10 that meets
        // one such row gives 9 ids.
        if (id && !TextUtil::IsBlank(*id)) ids.push_back(std::move(*id));
    }
    return ids;
}

namespace {

// The rows of a list of snapshots with the columns the schema has: where (text after WHERE) and
// order (text after ORDER BY) give the rows, with $space and $lim bound when given.
std::vector<ManifestSnapshotLiteRow> ReadLiteRows(SqliteConnection& connection, const ManifestDbSchemaInfo& schema,
                                                  const std::optional<std::string>& space, const std::string& order,
                                                  std::optional<std::int32_t> limit, const CancellationToken& token) {
    ColumnList columns;
    int version = columns.Add(schema.SnapshotsHasVersion, "version");
    int rootRel = columns.Add(schema.SnapshotsHasSnapshotRootRel, "snapshot_root_rel");
    int isWindows = columns.Add(schema.SnapshotsHasIsWindows, "is_windows");
    int created = columns.Add(schema.SnapshotsHasCreatedUtcTicks, "created_utc_ticks");
    int status = columns.Add(schema.SnapshotsHasStatus, "status");
    int fileCount = columns.Add(schema.SnapshotsHasFileCount, "file_count");
    int totalBytes = columns.Add(schema.SnapshotsHasTotalBytes, "total_bytes");

    // 1=1 is a condition that holds for all rows, so each optional part can start with AND whether
    // or not another came before it.
    std::string sql = "SELECT " + columns.Text() + " FROM snapshots NOT INDEXED WHERE 1=1";
    if (space) sql += " AND space = $space";
    sql += AndSnapshotIsComplete(schema.SnapshotsHasStatus);
    // order goes into the text as it stands, since column names and directions cannot be bound;
    // the callers pass literals.
    sql += " ORDER BY " + order;
    if (limit) sql += " LIMIT $lim";
    sql += ";";
    auto statement = connection.Prepare(sql);
    if (space) statement.Bind("$space", *space);
    if (limit) statement.Bind("$lim", static_cast<std::int64_t>(*limit));

    std::vector<ManifestSnapshotLiteRow> rows;
    rows.reserve(limit ? static_cast<std::size_t>(*limit) : 128);
    while (statement.Step()) {
        token.ThrowIfCancellationRequested();
        auto row = ReadSnapshotIdentity<ManifestSnapshotLiteRow>(statement);
        if (version >= 0) row.Version = statement.GetText(version);
        if (rootRel >= 0) row.SnapshotRootRel = statement.GetText(rootRel);
        if (isWindows >= 0) row.IsWindows = statement.GetInt64(isWindows) != 0;
        if (created >= 0) row.CreatedUtcTicks = statement.GetInt64(created);
        if (status >= 0) row.Status = ReadInt32(statement, status);
        if (fileCount >= 0) row.FileCount = statement.GetInt64(fileCount);
        if (totalBytes >= 0) row.TotalBytes = statement.GetInt64(totalBytes);
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

std::vector<ManifestSnapshotLiteRow> ManifestDbReader::ListSnapshotsLite(const std::optional<std::string>& space,
                                                                         bool allSpaces,
                                                                         std::optional<std::int32_t> limit,
                                                                         const CancellationToken& token) {
    if (allSpaces && space) throw ArgumentError("space must be null when allSpaces is true.", "space");
    CheckLimit(limit);
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    return ReadSnapshotsLite(connection, EnsureSchema(connection, token), space, allSpaces, limit, token);
}

std::vector<ManifestSnapshotLiteRow> ManifestDbReader::ReadSnapshotsLite(SqliteConnection& connection,
                                                                         const ManifestDbSchemaInfo& schema,
                                                                         const std::optional<std::string>& space,
                                                                         bool allSpaces,
                                                                         std::optional<std::int32_t> limit,
                                                                         const CancellationToken& token) {
    // The setting stays on the caller's connection after this returns, so later sorts on it are
    // kept in memory too.
    SortInMemory(connection);
    // When a snapshot_id occurs in more than one space, space breaks the tie: b in x comes before
    // b in y, and both come before a.
    return ReadLiteRows(connection, schema, space, allSpaces ? "snapshot_id DESC, space ASC" : "snapshot_id DESC",
                        limit, token);
}

// Orders by seq, highest first, where ListSnapshotsLite orders by snapshot_id. With a limit,
// SQLite can stop as soon as that many rows have matched.
std::vector<ManifestSnapshotLiteRow> ManifestDbReader::ListLatestSnapshotsLite(const std::string& space,
                                                                               std::optional<std::int32_t> limit,
                                                                               const CancellationToken& token) {
    if (TextUtil::IsBlank(space)) throw ArgumentNullError("space");
    CheckLimit(limit);
    token.ThrowIfCancellationRequested();
    auto connection = OpenConnection(token);
    auto schema = EnsureSchema(connection, token);
    // seq is the table's own key: the rows come from its end, in order, with no sort.
    return ReadLiteRows(connection, schema, space, "seq DESC", limit, token);
}

// Takes no schema and names every column outright, so the database must have them all; SQLite
// refuses to prepare a statement with an unknown column.
std::optional<ManifestSnapshotRecord> ManifestDbReader::ReadSnapshotRecord(SqliteConnection& connection,
                                                                          std::int64_t seq) {
    auto found = SelectSnapshotRow(
        connection,
        "seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, status, root_tree_hash, "
        "file_count, dir_count, symlink_count, total_bytes, created_utc_ticks, new_file_content_hash_alg, "
        "new_file_content_hash, new_file_content_count, new_file_content_bytes",
        seq);
    if (!found) return std::nullopt;
    const auto& statement = *found;
    auto row = ReadSnapshotIdentity<ManifestSnapshotRecord>(statement);
    ReadBaseRowColumns(statement, row);
    // Index 13 follows the ten base columns at 3 to 12, so a column added to the list must go at
    // the end or move these numbers.
    row.CreatedUtcTicks = statement.GetInt64(13);
    row.NewFileContentHashAlg = statement.GetTextOrNull(14);
    row.NewFileContentHash = statement.GetTextOrNull(15);
    row.NewFileContentCount = statement.GetInt64(16);
    row.NewFileContentBytes = statement.GetInt64(17);
    return row;
}

// Reads one page in seq order. A caller can pass the last seq it got as afterSeq: with seqs 41, 45
// and 50 and a limit of 2, afterSeq 40 gives 41 and 45, and 45 then gives 50.
std::vector<ManifestSnapshotRoot> ManifestDbReader::ReadCompletedSnapshotRoots(SqliteConnection& connection,
                                                                               const ManifestDbSchemaInfo& schema,
                                                                               std::int64_t afterSeq,
                                                                               std::int64_t limit,
                                                                               const CancellationToken& token) {
    // When either column is missing the constant 1 takes the place of case_sensitive, so the query
    // can still run and show whether there is a matching row.
    const bool columns = schema.SnapshotsHasIsWindows && schema.SnapshotsHasCaseSensitive;
    auto statement = connection.Prepare(
        std::string("SELECT seq, root_tree_hash, ") + (columns ? "case_sensitive" : "1") +
        " FROM snapshots WHERE status = " + ToSql(ManifestSnapshotStatus::Complete) +
        " AND root_tree_hash IS NOT NULL AND length(root_tree_hash) > 0 AND seq > $after ORDER BY seq LIMIT $limit;");
    statement.Bind("$after", afterSeq);
    statement.Bind("$limit", limit);
    std::vector<ManifestSnapshotRoot> snapshots;
    snapshots.reserve(64);
    while (statement.Step()) {
        token.ThrowIfCancellationRequested();
        if (statement.IsNull(0)) continue;
        // Thrown at the first matching row, so a database without these columns that has no
        // completed snapshot roots gives an empty list and no error.
        if (!columns) throw InvalidOperationError("Manifest DB schema is missing required snapshot columns.");
        // A NULL case_sensitive counts as 0, so the snapshot is treated as case-insensitive.
        snapshots.push_back(
            {statement.GetInt64(0), statement.GetText(1), statement.GetInt64OrNull(2).value_or(0) != 0});
    }
    return snapshots;
}

// The tombstone table, when there is one, is the only source, and snapshots marked deleted are not
// added to it. In both cases rows without a root tree hash are left out.
ManifestDeletedSnapshotStats ManifestDbReader::ReadDeletedSnapshotStats(SqliteConnection& connection) {
    auto statement = connection.Prepare(
        connection.TableExists("snapshot_tombstones")
            ? std::string("SELECT COUNT(*), MIN(seq), MAX(seq) FROM snapshot_tombstones WHERE root_tree_hash IS NOT "
                          "NULL AND length(root_tree_hash) > 0;")
            : "SELECT COUNT(*), MIN(seq), MAX(seq) FROM snapshots WHERE status = " +
                  ToSql(ManifestSnapshotStatus::Deleted) +
                  " AND root_tree_hash IS NOT NULL AND length(root_tree_hash) > 0;");
    ManifestDeletedSnapshotStats stats;
    // An aggregate without GROUP BY gives one row even over no rows, with a count of 0 and NULL
    // for MIN and MAX. These NULLs become 0, so Count tells whether MinSeq and MaxSeq mean
    // anything.
    if (statement.Step()) {
        stats.Count = statement.GetInt64OrNull(0).value_or(0);
        stats.MinSeq = statement.GetInt64OrNull(1).value_or(0);
        stats.MaxSeq = statement.GetInt64OrNull(2).value_or(0);
    }
    return stats;
}

// One matching row settles the answer, hence LIMIT 1. With exceptDeleted, a row whose status is
// NULL does not count either, since a comparison with NULL is not true in SQL.
bool ManifestDbReader::HasSnapshotRowOfSpace(SqliteConnection& connection, const std::string& space,
                                             bool exceptDeleted) {
    auto statement = connection.Prepare(
        "SELECT 1 FROM snapshots NOT INDEXED WHERE space = $space" +
        (exceptDeleted ? " AND status <> " + ToSql(ManifestSnapshotStatus::Deleted) : std::string()) + " LIMIT 1;");
    statement.Bind("$space", space);
    return statement.Step();
}

// Counts rows of any status, deleted ones included, so it can be above 0 while
// HasSnapshotRowOfSpace with exceptDeleted gives false.
std::int64_t ManifestDbReader::CountSnapshotRowsOfSpace(SqliteConnection& connection, const std::string& space) {
    auto statement = connection.Prepare("SELECT COUNT(*) FROM snapshots WHERE space = $space;");
    statement.Bind("$space", space);
    return statement.Step() && !statement.IsNull(0) ? statement.GetInt64(0) : 0;
}

} // namespace kavel
