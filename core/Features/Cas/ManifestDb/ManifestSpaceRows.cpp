/*
 * Moves a space's rows to a new name with one UPDATE per table, snapshots first and then the
 * tombstones where that table exists.
 */
#include "core/Features/Cas/ManifestDb/ManifestSpaceRows.h"

namespace kavel {

std::int64_t ManifestSpaceRows::Rename(SqliteConnection& connection, const std::string& oldName,
                                       const std::string& newName) {
    const std::string newPrefix = ".kavel/snapshots/" + newName + "/";
    {
        // The path is rebuilt from the row's own snapshot_id, whatever it held before: "s1" moved
        // to "b" gets ".kavel/snapshots/b/s1".
        auto statement = connection.Prepare(
            "UPDATE snapshots SET space = $new, snapshot_root_rel = $newPrefix || snapshot_id WHERE space = $old;");
        statement.Bind("$new", newName).Bind("$newPrefix", newPrefix).Bind("$old", oldName);
        statement.Run();
    }
    // Taken before the tombstone update, which would replace the count.
    const std::int64_t changed = connection.Changes();
    // Databases from before deleted snapshots were kept apart have no tombstone table.
    if (connection.TableExists("snapshot_tombstones")) {
        auto statement = connection.Prepare(
            "UPDATE snapshot_tombstones SET space = $new, snapshot_root_rel = $newPrefix || snapshot_id "
            "WHERE space = $old;");
        statement.Bind("$new", newName).Bind("$newPrefix", newPrefix).Bind("$old", oldName);
        statement.Run();
    }
    return changed;
}

} // namespace kavel
