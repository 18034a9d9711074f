/*
 * Reads the snapshot and tombstone tables once into in-memory sets and answers questions about
 * names from those sets alone. Read fills them through ReadTable, table by table, and the queries
 * then touch no database, so they show the state at the time of the read.
 */
#include "core/Features/Cas/ManifestDb/ManifestSnapshotNames.h"

#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"

namespace kavel {

namespace {

// Reads (space, id, snapshot_root_rel) of every row of table into the sets given.
void ReadTable(SqliteConnection& connection, const char* table, std::set<std::pair<std::string, std::string>>* rows,
               std::unordered_set<std::string>& ids, std::unordered_set<std::string>& folders,
               const CancellationToken& token) {
    // The column may be absent in a database; NULL then takes its place and the folder set stays
    // empty.
    const bool hasFolder = ManifestDb::ColumnExists(connection, table, "snapshot_root_rel");
    auto statement = connection.Prepare(std::string("SELECT space, snapshot_id, ") +
                                        (hasFolder ? "snapshot_root_rel" : "NULL") + " FROM " + table +
                                        " NOT INDEXED;");
    std::uint64_t count = 0;
    while (statement.Step()) {
        // The mask keeps the low ten bits, so the token is looked at on rows 1024, 2048 and so on.
        if ((++count & 1023) == 0) token.ThrowIfCancellationRequested();
        if (!statement.IsNull(1)) {
            std::string id = statement.GetText(1);
            // The id is copied here because the next insert moves it away. A row with a null space
            // still gives its id to ids.
            if (rows && !statement.IsNull(0)) rows->emplace(statement.GetText(0), id);
            ids.insert(std::move(id));
        }
        if (!statement.IsNull(2)) {
            // Normalised first, because NamesFolder compares whole strings with the path FolderOf
            // builds.
            folders.insert(ManifestDbPath::NormalizeRelPath(statement.GetText(2), BackslashRule::NameCharacter));
        }
    }
}

std::string FolderOf(const std::string& space, const std::string& id) {
    return ".kavel/snapshots/" + space + "/" + id;
}

} // namespace

ManifestSnapshotNames ManifestSnapshotNames::Read(SqliteConnection& connection, const CancellationToken& token) {
    ManifestSnapshotNames names;
    token.ThrowIfCancellationRequested();
    if (connection.TableExists("snapshots")) {
        ReadTable(connection, "snapshots", &names.m_rows, names.m_rowIds, names.m_rowFolders, token);
    }
    if (connection.TableExists("snapshot_tombstones")) {
        // No row set is passed, so a tombstone never makes HasRow true.
        ReadTable(connection, "snapshot_tombstones", nullptr, names.m_tombstoneIds, names.m_tombstoneFolders, token);
    }
    return names;
}

bool ManifestSnapshotNames::HasRow(const std::string& space, const std::string& id) const {
    return m_rows.count({space, id}) != 0;
}

bool ManifestSnapshotNames::NamesFolder(const std::string& space, const std::string& id, bool withTombstones) const {
    const std::string folder = FolderOf(space, id);
    // The id counts whatever its space: a row ("a", "s1") makes this true for ("b", "s1") as well,
    // although HasRow is false for that pair.
    if (m_rowIds.count(id) != 0 || m_rowFolders.count(folder) != 0) return true;
    return withTombstones && (m_tombstoneIds.count(id) != 0 || m_tombstoneFolders.count(folder) != 0);
}

} // namespace kavel
