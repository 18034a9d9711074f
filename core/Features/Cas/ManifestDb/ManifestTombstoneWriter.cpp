/*
 * Holds three prepared statements that copy a snapshots row to the tombstones, delete it, and test
 * whether it is there. The copy selects from the live row, so CopyToTombstone has to run before
 * RemoveRow for the same seq. Each method resets its statement before and after use, which leaves
 * it ready for the next seq.
 */
#include "core/Features/Cas/ManifestDb/ManifestTombstoneWriter.h"

namespace kavel {

ManifestTombstoneWriter::ManifestTombstoneWriter(SqliteConnection& connection)
    : m_copy(connection.Prepare(
          "INSERT OR IGNORE INTO snapshot_tombstones(seq, space, snapshot_id, version, snapshot_root_rel, "
          "is_windows, case_sensitive, created_utc_ticks, deleted_utc_ticks, root_tree_hash, file_count, "
          "dir_count, symlink_count, total_bytes) SELECT seq, space, snapshot_id, version, snapshot_root_rel, "
          "is_windows, case_sensitive, created_utc_ticks, $deleted, root_tree_hash, file_count, dir_count, "
          "symlink_count, total_bytes FROM snapshots WHERE seq=$seq;")),
      m_remove(connection.Prepare("DELETE FROM snapshots WHERE seq=$seq;")),
      m_holds(connection.Prepare("SELECT 1 FROM snapshots WHERE seq=$seq LIMIT 1;")) {}

// A seq without a snapshots row selects nothing, so nothing is written and no error is raised.
void ManifestTombstoneWriter::CopyToTombstone(std::int64_t seq, std::int64_t deletedUtcTicks) {
    m_copy.Reset();
    m_copy.Bind("$deleted", deletedUtcTicks).Bind("$seq", seq);
    m_copy.Run();
    m_copy.Reset();
}

void ManifestTombstoneWriter::RemoveRow(std::int64_t seq) {
    m_remove.Reset();
    m_remove.Bind("$seq", seq);
    m_remove.Run();
    m_remove.Reset();
}

// Lets the caller see the state of the row, since the other two methods do not return what they
// changed.
bool ManifestTombstoneWriter::HoldsRow(std::int64_t seq) {
    m_holds.Reset();
    m_holds.Bind("$seq", seq);
    const bool holds = m_holds.Step();
    m_holds.Reset();
    return holds;
}

} // namespace kavel
