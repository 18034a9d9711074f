// ManifestDbReader: file enumeration for diffs, and the per-snapshot tables of older databases
// (files, dirs, symlinks, one row per entry and snapshot) with selections turned into SQL filters.
//
// Selection values always travel as bound parameters; the statement text depends only on the
// table, its key column, the case rule and the number of selected files and folders.

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"

namespace kavel {

namespace {

// Rejects negative numbers and lets 0 through. Both streams below call it inside their row lambda,
// before a connection is opened, so a bad seq costs no database work.
void CheckSeq(std::int64_t seq) {
    if (seq < 0) throw ArgumentOutOfRangeError("seq");
}

// One statement over an older per-snapshot table, read row by row.
struct TableQuery {
    SqliteStatement statement;

    // Binds by name, so the names in sql.Parameters must be the placeholders written into
    // sql.Text; BuildWhereClause produces both together. $seq is bound here because
    // BuildSelectPathsSql puts it in the text but not in the list.
    void Prepare(SqliteConnection& connection, const ManifestDbReader::BuiltSql& sql, std::int64_t seq) {
        statement = connection.Prepare(sql.Text);
        statement.Bind("$seq", seq);
        for (const auto& [name, value] : sql.Parameters) statement.Bind(name.c_str(), value);
    }
};

// The rows of one older per-snapshot table of snapshot seq, restricted to selection, each made by
// readRow from the current statement row. hasKey names the schema flag of the table's path_key
// column; table and extraColumns go to BuildSelectPathsSql.
template <typename Row, typename ReadRow>
ManifestRowStream<Row> StreamTableRows(ManifestDbReader& reader, std::int64_t seq, ManifestDbSelection selection,
                                       bool ignoreCase, CancellationToken token, std::string_view table,
                                       bool ManifestDbSchemaInfo::*hasKey, std::string_view extraColumns,
                                       ReadRow readRow) {
    // Members are destroyed in reverse order of declaration, so the statement in query goes before
    // the connection it was prepared on. Keep connection first.
    struct State {
        SqliteConnection connection;
        TableQuery query;
    };
    // The lambda holds reader by reference and table and extraColumns as views, so the reader must
    // outlive the stream and the texts must stay in place; the callers here pass string literals.
    return MakeManifestRowStream<Row>(
        [&reader, seq, selection = std::move(selection), ignoreCase, token = std::move(token), table, hasKey,
         extraColumns, readRow, state = std::unique_ptr<State>()]() mutable -> std::optional<Row> {
            if (!state) {
                CheckSeq(seq);
                token.ThrowIfCancellationRequested();
                state = std::make_unique<State>();
                state->connection = reader.OpenConnection(token);
                auto schema = reader.EnsureSchema(state->connection, token);
                state->query.Prepare(state->connection,
                                     ManifestDbReader::BuildSelectPathsSql(table, schema.*hasKey, selection,
                                                                           ignoreCase, extraColumns),
                                     seq);
            }
            token.ThrowIfCancellationRequested();
            if (!state->query.statement.Step()) return std::nullopt;
            return readRow(state->query.statement);
        });
}

} // namespace

// Gives text to append to a WHERE clause that already has a condition, and fills parameters with
// the values it names. For the file a.txt and the folder src, with no key column and case
// respected, it is: AND (path IN ($fp0) OR ((path = $dp0 OR (path >= $dp0 || '/' AND path < $dp0
// || '0')))).
std::string ManifestDbReader::BuildWhereClause(bool hasKey, const ManifestDbSelection& selection, bool ignoreCase,
                                               std::string_view alias,
                                               std::vector<std::pair<std::string, std::string>>& parameters) {
    parameters.clear();
    // An empty selection adds no condition, so the query keeps the whole snapshot.
    if (selection.IsEmpty()) return {};

    std::string key;
    if (!alias.empty()) {
        key += alias;
        key += '.';
    }
    key += hasKey ? "path_key" : "path";
    // Without a key column the case folding is left to SQLite, whose NOCASE folds the ASCII
    // letters only. The collation is part of key, so it goes into each comparison built below.
    if (!hasKey && ignoreCase) key += " COLLATE NOCASE";

    auto valueOf = [&](const std::string& element) {
        std::string value = ManifestDbPath::NormalizeRelPath(element, ManifestDbPath::StoredPathRule(!ignoreCase));
        // Folding is done on the value just for path_key; a plain path is compared under NOCASE
        // instead, and with case respected the normalized text is bound unchanged.
        if (hasKey && ignoreCase) value = TextUtil::ToUpperInvariant(value);
        return value;
    };

    // The outer parentheses hold the OR branches together. AND binds tighter than OR in SQL, so
    // without them a folder match would bring in rows of other snapshots.
    std::string filter = " AND (";
    const auto& files = selection.Files();
    if (!files.empty()) {
        filter += key + " IN (";
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string name = "$fp" + std::to_string(i);
            if (i > 0) filter += ", ";
            filter += name;
            parameters.emplace_back(std::move(name), valueOf(files[i]));
        }
        filter += ")";
    }
    const auto& dirs = selection.Dirs();
    if (!dirs.empty()) {
        if (!files.empty()) filter += " OR ";
        filter += "(";
        // Folder src takes src itself and src/a.c, but not src-old, since '-' sorts before '/',
        // nor src0, which is the excluded upper bound. The one bound value serves all three
        // comparisons.
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            std::string name = "$dp" + std::to_string(i);
            if (i > 0) filter += " OR ";
            // Below the folder: key in [value + '/', value + '0'), '0' being the character after '/'.
            // This compares under the key's own collation and gives no character a wildcard meaning.
            filter += "(" + key + " = " + name + " OR (" + key + " >= " + name + " || '/' AND " + key + " < " + name +
                      " || '0'))";
            parameters.emplace_back(std::move(name), valueOf(dirs[i]));
        }
        filter += ")";
    }
    filter += ")";
    return filter;
}

// path is column 0 and extraColumns start at 1, which the row readers rely on. table and
// extraColumns are pasted in as SQL, so they must be fixed names. For dirs with a key column and
// no selection the text is: SELECT path FROM dirs WHERE seq = $seq ORDER BY path_key;
ManifestDbReader::BuiltSql ManifestDbReader::BuildSelectPathsSql(std::string_view table, bool hasKey,
                                                                 const ManifestDbSelection& selection, bool ignoreCase,
                                                                 std::string_view extraColumns) {
    BuiltSql sql;
    std::string filter = BuildWhereClause(hasKey, selection, ignoreCase, {}, sql.Parameters);
    sql.Text = "SELECT path";
    if (!extraColumns.empty()) {
        sql.Text += ", ";
        sql.Text += extraColumns;
    }
    sql.Text += " FROM ";
    sql.Text += table;
    sql.Text += " WHERE seq = $seq";
    sql.Text += filter;
    sql.Text += " ORDER BY ";
    sql.Text += hasKey ? "path_key" : "path";
    sql.Text += ";";
    return sql;
}

ManifestRowStream<ManifestDirRow> ManifestDbReader::EnumerateDirs(std::int64_t seq, ManifestDbSelection selection,
                                                                  bool ignoreCase, CancellationToken token) {
    return StreamTableRows<ManifestDirRow>(*this, seq, std::move(selection), ignoreCase, std::move(token), "dirs",
                                           &ManifestDbSchemaInfo::DirsHasPathKey, {},
                                           [](const SqliteStatement& statement) {
                                               return ManifestDirRow{statement.GetText(0)};
                                           });
}

ManifestRowStream<ManifestFileRow> ManifestDbReader::EnumerateFiles(std::int64_t seq, ManifestDbSelection selection,
                                                                    bool ignoreCase, CancellationToken token) {
    return StreamTableRows<ManifestFileRow>(
        *this, seq, std::move(selection), ignoreCase, std::move(token), "files", &ManifestDbSchemaInfo::FilesHasPathKey,
        "bytes, content_hash", [](const SqliteStatement& statement) {
            return ManifestFileRow{statement.GetText(0), statement.GetInt64(1), statement.GetText(2)};
        });
}

ManifestRowStream<ManifestDiffEntryRow> ManifestDbReader::EnumerateFilesAndSymlinksForDiff(
    std::int64_t seq, ManifestDbSelection selection, bool caseSensitive, CancellationToken token) {
    // Reads the older tables: every file row, then every symbolic-link row.
    struct TableState {
        SqliteConnection connection;
        // Kept for the later switch, when the symlinks query needs SymlinksHasPathKey.
        ManifestDbSchemaInfo schema;
        TableQuery query;
        bool links = false;
    };
    return MakeManifestRowStream<ManifestDiffEntryRow>(
        [this, seq, selection = std::move(selection), caseSensitive, token,
         tree = std::optional<ManifestRowStream<ManifestDiffEntryRow>>(),
         tables = std::unique_ptr<TableState>()]() mutable -> std::optional<ManifestDiffEntryRow> {
            // The first call sets either tree or tables, which decides the source for the rest of
            // the stream. The tree is used when the schema has both tree payloads and root tree
            // hashes.
            if (!tree && !tables) {
                CheckSeq(seq);
                token.ThrowIfCancellationRequested();
                auto connection = OpenConnection(token);
                auto schema = EnsureSchema(connection, token);
                if (schema.TreesHasPayload && schema.SnapshotsHasRootTreeHash) {
                    // Connection and selection are given away here; later calls go to tree->Next()
                    // and do not touch them again.
                    tree = EnumerateDiffRowsFromTree(std::move(connection), seq, std::move(selection), caseSensitive,
                                                     token);
                } else {
                    tables = std::make_unique<TableState>();
                    tables->connection = std::move(connection);
                    tables->schema = schema;
                    tables->query.Prepare(tables->connection,
                                          BuildSelectPathsSql("files", schema.FilesHasPathKey, selection,
                                                              !caseSensitive, "bytes, content_hash"),
                                          seq);
                }
            }
            if (tree) return tree->Next();

            // Runs at most twice per call: when the files run out, the second pass steps the
            // symlinks query at once, so a snapshot without files still gives its links.
            for (;;) {
                token.ThrowIfCancellationRequested();
                auto& statement = tables->query.statement;
                if (statement.Step()) {
                    ManifestDiffEntryRow row;
                    row.RelativePath = statement.GetText(0);
                    // The two queries share column positions but not their meaning: 1 and 2 are
                    // bytes and content_hash for a file, kind and target for a link.
                    if (!tables->links) {
                        row.Bytes = statement.GetInt64(1);
                        row.ContentHash = statement.GetText(2);
                        row.Kind = 0;
                    } else {
                        row.LinkKind = statement.GetText(1);
                        row.LinkTarget = statement.GetText(2);
                        row.Kind = 1;
                    }
                    return row;
                }
                if (tables->links) return std::nullopt;
                tables->links = true;
                tables->query.statement = SqliteStatement();
                tables->query.Prepare(tables->connection,
                                      BuildSelectPathsSql("symlinks", tables->schema.SymlinksHasPathKey, selection,
                                                          !caseSensitive, "kind, target"),
                                      seq);
            }
        });
}

} // namespace kavel
