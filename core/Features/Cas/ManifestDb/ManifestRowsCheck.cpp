/*
 * Compares what the indexes of a manifest database say about a snapshot with what its tables hold,
 * and reports the first difference as a text. The truth is read with NOT INDEXED, by rowid where
 * the seq is known, and the index is asked the same thing through INDEXED BY. The two Require
 * methods open a connection of their own and turn a reported text into ManifestDamagedError; the
 * Find methods work on the caller's connection and return it. RowChecker does the comparison for
 * one row against each index, and the deletion check uses it both for the row to delete and for
 * the newer rows counted over. The status check runs apart from that, one space after another.
 */
#include "core/Features/Cas/ManifestDb/ManifestRowsCheck.h"

#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/SqliteCancelScope.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotKeyLookup.h"
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"

namespace kavel {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The name goes into INDEXED BY, and SQLite refuses to prepare such a statement when the index
// does not exist. That is why RequireStatusRules asks IndexExists before it takes this way.
constexpr const char* kStatusIndex = "ix_snapshots_space_status_seq";

// Table, column and index names cannot be bound as parameters, so they are written into the SQL as
// quoted identifiers. An inner quote is doubled: a"b becomes "a""b".
std::string Quoted(std::string_view name) {
    std::string text = "\"";
    for (const char c : name) {
        text += c;
        if (c == '"') text += '"';
    }
    return text + "\"";
}

struct IndexShape {
    std::string Name;
    bool Unique = false;
    std::vector<std::string> Columns;  // the key columns, in order
    // Set for a key part that is not a plain column, and also for a partial index whose WHERE
    // could not be read. Either way RowChecker cannot ask the index by the row's values.
    bool OnExpression = false;
    std::string Predicate;  // the WHERE of a partial index, else empty
};

// The WHERE clause of a partial index's CREATE statement: the text after the first " WHERE " that
// follows the column list.
std::string PartialPredicate(SqliteConnection& connection, const std::string& index) {
    auto sql = connection.Prepare("SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?1;");
    sql.Bind(1, index);
    if (!sql.Step() || sql.IsNull(0)) return {};
    const std::string text = sql.GetText(0);
    // Only the search runs on the upper-case copy. ASCII folding keeps every offset, so the clause
    // is cut from the original text and its string literals keep their case.
    const std::string upper = TextUtil::ToUpperAscii(text);
    const std::size_t close = upper.find(')');
    if (close == std::string::npos) return {};
    const std::size_t where = upper.find(" WHERE ", close);
    // 7 is the length of " WHERE ": "CREATE INDEX i ON t(a) WHERE b = 1" gives "b = 1". A WHERE
    // set off by a line break is not found, and the empty result makes IndexesOf mark the index as
    // one it cannot query.
    return where == std::string::npos ? std::string() : text.substr(where + 7);
}

std::vector<IndexShape> IndexesOf(SqliteConnection& connection, std::string_view table) {
    std::vector<IndexShape> indexes;
    {
        // The order by name makes the first problem reported the same from run to run.
        auto list = connection.Prepare("SELECT name, \"unique\", partial FROM pragma_index_list(?1) ORDER BY name;");
        list.Bind(1, table);
        while (list.Step()) {
            IndexShape shape;
            shape.Name = list.GetText(0);
            shape.Unique = list.GetInt64(1) != 0;
            // Only a mark that the index is partial. The second loop replaces it with the real
            // clause or with an empty text, so it never reaches a statement.
            if (list.GetInt64(2) != 0) shape.Predicate = "?";
            indexes.push_back(std::move(shape));
        }
    }
    for (auto& shape : indexes) {
        if (!shape.Predicate.empty()) {
            shape.Predicate = PartialPredicate(connection, shape.Name);
            if (shape.Predicate.empty()) shape.OnExpression = true;  // a WHERE this reading does not find
        }
        // key = 1 leaves out the rowid that SQLite appends to each index entry. A negative cid
        // stands for an expression or the rowid, neither of which can be asked for by a column
        // name.
        auto columns = connection.Prepare("SELECT cid, name FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno;");
        columns.Bind(1, shape.Name);
        while (columns.Step()) {
            if (columns.GetInt64(0) < 0 || columns.IsNull(1)) {
                shape.OnExpression = true;
            } else {
                shape.Columns.push_back(columns.GetText(1));
            }
        }
    }
    return indexes;
}

// The table's row of seq, its status as stored: nothing when the table does not hold it.
struct StoredRow {
    std::string Space;
    std::string SnapshotId;
    std::string StatusType;
    std::string StatusText;
    std::optional<std::int64_t> Status;  // when an integer
};

std::optional<StoredRow> ReadRow(SqliteConnection& connection, std::int64_t seq, bool hasStatus) {
    const std::string complete = ToSql(ManifestSnapshotStatus::Complete);
    // In a table without a status column, constants take its place and each row reads as
    // completed, so callers need no second path. NOT INDEXED still allows the lookup by rowid, so
    // this does not scan the table when seq is the integer primary key.
    auto row = connection.Prepare("SELECT space, snapshot_id, " +
                                  (hasStatus ? "typeof(status), quote(status), status"
                                             : "'integer', '" + complete + "', " + complete) +
                                  " FROM snapshots NOT INDEXED WHERE seq = $seq;");
    row.Bind("$seq", seq);
    if (!row.Step()) return std::nullopt;
    StoredRow stored{row.IsNull(0) ? std::string() : row.GetText(0), row.IsNull(1) ? std::string() : row.GetText(1),
                     row.GetText(2), row.GetText(3), std::nullopt};
    // SQLite may store a text or a real in an integer column. Such a status stays absent here and
    // so fails IsReadStatus, while quote() keeps it readable for the message: the text abc shows
    // as 'abc' with its quotes.
    if (stored.StatusType == "integer") stored.Status = row.GetInt64(4);
    return stored;
}

bool IsReadStatus(const StoredRow& row) {
    return row.Status && *row.Status >= static_cast<int>(ManifestSnapshotStatus::Pending) &&
           *row.Status <= static_cast<int>(ManifestSnapshotStatus::Deleted);
}

std::string StatusProblem(std::int64_t seq, const StoredRow& row) {
    return "snapshots seq=" + std::to_string(seq) + " has status " + row.StatusText + ", not 0, 1 or 2";
}

std::string NotBacked(std::int64_t seq, const std::string& space, const char* what) {
    return std::string("index ") + kStatusIndex + " names snapshots seq=" + std::to_string(seq) + " as " + what +
           " in space '" + space + "', which the table's row is not";
}

// The first seq of space that ix_snapshots_space_status_seq gives for the condition on status.
std::optional<std::int64_t> FirstThroughStatusIndex(SqliteConnection& connection, const std::string& space,
                                                    const std::string& condition) {
    // The order by status and then seq makes an equality condition give the lowest seq of that
    // status, on which the search for the oldest pending row relies.
    auto select = connection.Prepare(std::string("SELECT seq FROM snapshots INDEXED BY ") + kStatusIndex +
                                     " WHERE space = $space AND " + condition + " ORDER BY status, seq LIMIT 1;");
    select.Bind("$space", space);
    if (!select.Step()) return std::nullopt;
    return select.GetInt64(0);
}

// The status rules of the full check, answered space by space through ix_snapshots_space_status_seq
// and confirmed against the table: a status that is not 0, 1 or 2, then a pending row older than
// the newest completed snapshot or tombstone.
std::optional<std::string> FindStatusProblemThroughIndex(SqliteConnection& connection) {
    const std::string pending = ToSql(ManifestSnapshotStatus::Pending);
    const std::string complete = ToSql(ManifestSnapshotStatus::Complete);
    const std::string deleted = ToSql(ManifestSnapshotStatus::Deleted);
    // The gaps around the three valid values, each a range the index can seek to directly, so
    // valid rows are not walked. A stored 1.5 falls in the third range; a text falls in the last,
    // because SQLite sorts texts after numbers.
    const std::string oddStatus[] = {"status < " + pending, "status > " + pending + " AND status < " + complete,
                                     "status > " + complete + " AND status < " + deleted, "status > " + deleted};
    std::optional<std::int64_t> oldestPending;
    std::optional<std::string> space;
    while (true) {
        // Each turn seeks the first space above the previous one, so the number of turns follows
        // the number of spaces and not of snapshots. With rows in a, a and b it finds a, then b,
        // then nothing.
        auto next = connection.Prepare(std::string("SELECT space FROM snapshots INDEXED BY ") + kStatusIndex +
                                       (space ? " WHERE space > $space" : "") + " ORDER BY space LIMIT 1;");
        if (space) next.Bind("$space", *space);
        if (!next.Step()) break;
        space = next.IsNull(0) ? std::string() : next.GetText(0);
        next = SqliteStatement();
        for (const std::string& condition : oddStatus) {
            const auto seq = FirstThroughStatusIndex(connection, *space, condition);
            if (!seq) continue;
            const auto row = ReadRow(connection, *seq, true);
            // The index claimed a bad status. If the table has no such row, has it in another
            // space or holds a valid status there, the index entry is at fault and not the status.
            if (!row || row->Space != *space || IsReadStatus(*row)) return NotBacked(*seq, *space, "of a status not 0, 1 or 2");
            return StatusProblem(*seq, *row);
        }
        // The lowest pending seq of each space is enough, and of those the lowest overall: 12 in
        // one space and 7 in another leave 7. If that one is not older than the newest snapshot,
        // no later pending row is either.
        if (const auto seq = FirstThroughStatusIndex(connection, *space, "status = " + pending)) {
            const auto row = ReadRow(connection, *seq, true);
            if (!row || row->Space != *space || row->Status != static_cast<int>(ManifestSnapshotStatus::Pending)) {
                return NotBacked(*seq, *space, "pending");
            }
            if (!oldestPending || *seq < *oldestPending) oldestPending = seq;
        }
    }
    if (!oldestPending) return std::nullopt;
    // A pending row is only ever the newest.
    return ManifestTablesCheck::PendingOlderThanNewestProblem(connection, *oldestPending);
}

bool IndexExists(SqliteConnection& connection, const char* index) {
    auto select = connection.Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = ?1;");
    select.Bind(1, index);
    return select.Step();
}

std::optional<std::string> FindDeletionProblemIn(SqliteConnection& connection, const std::string& space,
                                                 const std::string& id, std::int64_t newerRowsRead) {
    if (!connection.TableExists("snapshots")) return std::nullopt;
    const bool hasStatus = ManifestDb::ColumnExists(connection, "snapshots", "status");
    const std::string key = "'" + space + "/" + id + "'";
    // The order matters: the key must lead to the right row before that row's status and index
    // entries mean anything.
    const auto found = ManifestSnapshotKeyLookup::Find(connection, "snapshots", space, id);
    if (found.Outcome == ManifestSnapshotKeyLookup::Answer::Disagrees) {
        return ManifestRowsCheck::KeyProblem("snapshots", space, id);
    }
    if (found.Outcome == ManifestSnapshotKeyLookup::Answer::NoEntry) {
        // Reads the table itself, as the index has just given no answer. This can cost a full
        // scan, but only for a key without an index entry. When the scan finds nothing either,
        // there is no such snapshot and the remaining checks still run.
        auto scan = connection.Prepare("SELECT seq FROM snapshots NOT INDEXED WHERE space = $space AND "
                                       "snapshot_id = $id LIMIT 1;");
        scan.Bind("$space", space).Bind("$id", id);
        if (scan.Step()) {
            return "the (space, snapshot_id) index of snapshots has no entry for snapshots seq=" +
                   std::to_string(scan.GetInt64(0)) + " " + key;
        }
    } else {
        const auto row = ReadRow(connection, found.Seq, hasStatus);
        // The status is judged before the indexes, so a bad value is named as such. A row that is
        // absent gives no problem here, and FindRowProblem gives none for it either.
        if (row && !IsReadStatus(*row)) return StatusProblem(found.Seq, *row);
        if (auto problem = ManifestRowsCheck::FindRowProblem(connection, "snapshots", found.Seq)) return problem;
    }
    // Zero means that the selection counted over no rows. The test also keeps a negative number
    // away from LIMIT, where SQLite would take it as no limit at all.
    if (newerRowsRead > 0) {
        std::vector<std::int64_t> seqs;
        auto newer = connection.Prepare(std::string("SELECT seq FROM snapshots NOT INDEXED WHERE space = $space") +
                                        AndSnapshotIsComplete(hasStatus) + " ORDER BY seq DESC LIMIT $limit;");
        newer.Bind("$space", space).Bind("$limit", newerRowsRead);
        while (newer.Step()) seqs.push_back(newer.GetInt64(0));
        newer = SqliteStatement();
        // One checker serves all the rows, so the schema is read and the statements are prepared
        // once, however many rows were counted over.
        ManifestRowsCheck::RowChecker checker(connection, "snapshots");
        for (const std::int64_t seq : seqs) {
            if (auto problem = checker.FindProblem(seq)) return problem;
        }
    }
    // Only a key the index gives to a wrong row counts. Having no tombstone yet is the normal
    // state before a deletion, so a missing entry is not reported.
    if (ManifestSnapshotKeyLookup::Find(connection, "snapshot_tombstones", space, id).Outcome ==
        ManifestSnapshotKeyLookup::Answer::Disagrees) {
        return ManifestRowsCheck::KeyProblem("snapshot_tombstones", space, id);
    }
    return std::nullopt;
}

// Opens manifestDbPath read-only and throws ManifestDamagedError for the problem find gives, a page
// SQLite finds damaged included.
template <typename Find>
void RequireOn(const std::string& manifestDbPath, const CancellationToken& token, Find&& find) {
    token.ThrowIfCancellationRequested();
    // Without a file there is nothing to check, and a read-only open would fail on it.
    if (!posix::Lstat(manifestDbPath)) return;
    SqliteConnection connection = SqliteConnection::Open(manifestDbPath, SqliteOpenMode::ReadOnly);
    connection.SetBusyTimeout(kBusyTimeoutMs);
    std::optional<std::string> problem;
    try {
        problem = find(connection);
    } catch (const SqliteError& error) {
        // Only corruption becomes a finding about the manifest. A busy database or another failure
        // says nothing about its content and goes on to the caller as it is.
        if (!error.IsCorrupt()) throw;
        problem = DamageProblemOf(error);
    }
    if (problem) throw ManifestDamagedError(*problem);
}

} // namespace

std::string ManifestRowsCheck::KeyProblem(std::string_view table, const std::string& space, const std::string& id) {
    return "the (space, snapshot_id) index of " + std::string(table) + " gives '" + space + "/" + id +
           "' a row the table does not hold so";
}

// Each index with the statements that ask it: whether the row falls under a partial index's
// predicate, and which rows the index gives for the row's own values.
struct ManifestRowsCheck::RowChecker::State {
    struct Index {
        IndexShape Shape;
        SqliteStatement Covered;  // partial indexes only
        SqliteStatement Answer;   // empty for an index on an expression
    };
    // Not owned. The connection must outlive the checker, whose prepared statements belong to it.
    SqliteConnection* Connection = nullptr;
    std::string Table;
    bool Exists = false;
    SqliteStatement Held;
    std::vector<Index> Indexes;
};

ManifestRowsCheck::RowChecker::RowChecker(SqliteConnection& connection, std::string_view table)
    : m_state(std::make_unique<State>()) {
    m_state->Connection = &connection;
    m_state->Table = std::string(table);
    m_state->Exists = connection.TableExists(table);
    if (!m_state->Exists) return;
    const std::string name = Quoted(m_state->Table);
    m_state->Held = connection.Prepare("SELECT 1 FROM " + name + " NOT INDEXED WHERE rowid = $seq;");
    for (auto& shape : IndexesOf(connection, table)) {
        State::Index index{std::move(shape), {}, {}};
        // The shape has been moved into index, so it must be read from there and no longer from
        // the loop variable.
        const IndexShape& s = index.Shape;
        // An index this reading cannot query by the row's values: the table's own check decides.
        if (!s.OnExpression && !s.Columns.empty()) {
            if (!s.Predicate.empty()) {
                // The predicate is put to the table, so that a damaged index does not decide
                // whether the row belongs in it.
                index.Covered = connection.Prepare("SELECT 1 FROM " + name + " NOT INDEXED WHERE rowid = $seq AND (" +
                                                   s.Predicate + ");");
            }
            std::string sql = "SELECT i.rowid FROM " + name + " AS i INDEXED BY " + Quoted(s.Name) + " WHERE ";
            for (std::size_t c = 0; c < s.Columns.size(); ++c) {
                const std::string column = Quoted(s.Columns[c]);
                if (c > 0) sql += " AND ";
                // IS also matches NULL, where = would match nothing and make a sound row look
                // missing. The alias i keeps the row asked for in the index apart from the table
                // row in the subquery that supplies the values.
                sql += "i." + column + " IS (SELECT " + column + " FROM " + name + " NOT INDEXED WHERE rowid = $seq)";
            }
            // SQLite uses a partial index only when the query's WHERE implies the index's own, so
            // without this the INDEXED BY statement could not be prepared.
            if (!s.Predicate.empty()) sql += " AND (" + s.Predicate + ")";
            // A unique index is asked for two rows, enough to show a second one with the same
            // values. In other indexes many rows may rightly share values, so only the row's own
            // entry is asked for.
            sql += s.Unique ? " LIMIT 2;" : " AND i.rowid = $seq;";
            index.Answer = connection.Prepare(sql);
        }
        m_state->Indexes.push_back(std::move(index));
    }
}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to destroy it.
ManifestRowsCheck::RowChecker::~RowChecker() = default;
ManifestRowsCheck::RowChecker::RowChecker(RowChecker&&) noexcept = default;
ManifestRowsCheck::RowChecker& ManifestRowsCheck::RowChecker::operator=(RowChecker&&) noexcept = default;

std::optional<std::string> ManifestRowsCheck::RowChecker::FindProblem(std::int64_t seq) {
    State& state = *m_state;
    if (!state.Exists) return std::nullopt;
    state.Held.Reset();
    state.Held.Bind("$seq", seq);
    const bool held = state.Held.Step();
    // Ends the read at once, so that no statement stays open on the connection between calls.
    state.Held.Reset();
    if (!held) return std::nullopt;
    const std::string row = state.Table + " seq=" + std::to_string(seq);
    for (auto& index : state.Indexes) {
        if (!index.Answer.IsValid()) {
            // This checks the table as a whole, so its cost grows with the table, unlike the
            // lookups below.
            if (auto problem = state.Connection->FindIntegrityProblem({state.Table})) return problem;
            continue;
        }
        if (index.Covered.IsValid()) {
            index.Covered.Reset();
            index.Covered.Bind("$seq", seq);
            const bool covered = index.Covered.Step();
            index.Covered.Reset();
            // A partial index rightly has no entry for a row outside its predicate.
            if (!covered) continue;
        }
        index.Answer.Reset();
        index.Answer.Bind("$seq", seq);
        std::vector<std::int64_t> rows;
        while (index.Answer.Step()) rows.push_back(index.Answer.GetInt64(0));
        index.Answer.Reset();
        // For seq 7 in a unique index, no rows or 9 alone means that the entry for 7 is missing; 7
        // alone passes; 7 followed by 9 goes on to the next test, which names 9.
        if (rows.empty() || (index.Shape.Unique && rows.front() != seq)) {
            return "index " + index.Shape.Name + " has no entry for " + row;
        }
        if (rows.size() > 1) {
            return "index " + index.Shape.Name + " gives " + state.Table + " seq=" +
                   std::to_string(rows.front() == seq ? rows[1] : rows.front()) + " for the values of " + row;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ManifestRowsCheck::FindRowProblem(SqliteConnection& connection, std::string_view table,
                                                             std::int64_t seq) {
    return RowChecker(connection, table).FindProblem(seq);
}

std::optional<std::string> ManifestRowsCheck::FindDeletionProblem(SqliteConnection& connection, const std::string& space,
                                                                  const std::string& id, std::int64_t newerRowsRead,
                                                                  const CancellationToken& token) {
    SqliteCancelScope scope(connection, token);
    return scope.Run([&]() { return FindDeletionProblemIn(connection, space, id, newerRowsRead); });
}

std::optional<std::string> ManifestRowsCheck::FindStatusProblem(SqliteConnection& connection,
                                                                const CancellationToken& token) {
    SqliteCancelScope scope(connection, token);
    return scope.Run([&]() -> std::optional<std::string> {
        // Without the table or its status column there is no status that could break a rule.
        if (!connection.TableExists("snapshots") || !ManifestDb::ColumnExists(connection, "snapshots", "status")) {
            return std::nullopt;
        }
        return FindStatusProblemThroughIndex(connection);
    });
}

void ManifestRowsCheck::RequireStatusRules(const std::string& manifestDbPath, const CancellationToken& token) {
    RequireOn(manifestDbPath, token, [&](SqliteConnection& connection) -> std::optional<std::string> {
        // Without the index of statuses by space the rules are read from the whole tables.
        if (connection.TableExists("snapshots") && ManifestDb::ColumnExists(connection, "snapshots", "status") &&
            !IndexExists(connection, kStatusIndex)) {
            return ManifestTablesCheck::FindProblem(connection, ManifestTableSet::Snapshots, token);
        }
        // Also reached when the table or the column is missing, in which case it finds nothing.
        return FindStatusProblem(connection, token);
    });
}

void ManifestRowsCheck::RequireDeletion(const std::string& manifestDbPath, const std::string& space,
                                        const std::string& id, std::int64_t newerRowsRead,
                                        const CancellationToken& token) {
    // Pending rows that are too old are not looked for here; RequireStatusRules covers them.
    RequireOn(manifestDbPath, token, [&](SqliteConnection& connection) {
        return FindDeletionProblem(connection, space, id, newerRowsRead, token);
    });
}

} // namespace kavel
