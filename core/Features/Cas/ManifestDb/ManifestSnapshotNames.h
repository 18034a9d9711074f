#pragma once
// The names manifest.db gives to snapshot folders, read once from the tables themselves (NOT
// INDEXED, so that a damaged index cannot hide a row): the (space, id) of every snapshots row of
// any status, and the ids and folders (snapshot_root_rel) of every row and tombstone. What decides
// to remove a snapshot folder on disk (garbage collection's folder sweep and its trash recovery)
// asks these, after ManifestTablesCheck passed; a deletion's recovery of interrupted deletes, which
// only puts folders back, looks each one's own row up by its key instead
// (ManifestSnapshotKeyLookup).

#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class ManifestSnapshotNames {
public:
    // Reads both tables on connection; a database without snapshot_tombstones has no tombstones.
    // Throws SqliteError and OperationCanceledError.
    static ManifestSnapshotNames Read(SqliteConnection& connection, const CancellationToken& token);

    // Whether a snapshots row (any status) has this space and id.
    bool HasRow(const std::string& space, const std::string& id) const;
    // Whether anything names the folder .kavel/snapshots/<space>/<id>: a row (and, withTombstones,
    // a tombstone) of any space with that id, or one whose snapshot_root_rel is that folder.
    bool NamesFolder(const std::string& space, const std::string& id, bool withTombstones) const;

private:
    std::set<std::pair<std::string, std::string>> m_rows;
    std::unordered_set<std::string> m_rowIds;
    std::unordered_set<std::string> m_rowFolders;
    std::unordered_set<std::string> m_tombstoneIds;
    std::unordered_set<std::string> m_tombstoneFolders;
};

} // namespace kavel
