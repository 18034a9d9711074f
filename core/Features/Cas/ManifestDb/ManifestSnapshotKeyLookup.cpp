/*
 * Looks a snapshot key up in two steps: one statement collects the seqs the key matches, a second
 * reads the row of that seq from the table itself and compares its key. Finder prepares both
 * statements when it is built and reuses them for each key, while the static Find builds a Finder
 * for a single lookup. HasLongerKey stands apart: it answers a prefix question with a range over
 * snapshot_id and reads no row back.
 */
#include "core/Features/Cas/ManifestDb/ManifestSnapshotKeyLookup.h"

#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestDb.h"

namespace kavel {

namespace {

// The least text above every text that begins with prefix (byte order, as the key's BINARY
// collation compares), or nothing when no such bound exists (a prefix of 0xFF bytes only).
std::optional<std::string> UpperBoundOfPrefix(std::string_view prefix) {
    std::string bound(prefix);
    while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
    // An empty prefix ends here too, and HasLongerKey then searches without an upper bound.
    if (bound.empty()) return std::nullopt;
    // The last byte is below 0xFF here, so adding one cannot wrap: "ab" gives "ac", and "a"
    // followed by 0xFF was cut to "a" and gives "b".
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
    return bound;
}

} // namespace

ManifestSnapshotKeyLookup::Finder::Finder(SqliteConnection& connection, std::string_view table)
    : m_exists(connection.TableExists(table)) {
    if (!m_exists) return;
    const std::string name(table);
    // Without a status column the row statement selects NULL in its place, so column 2 exists in
    // both shapes.
    m_hasStatus = ManifestDb::ColumnExists(connection, name, "status");
    // Two rows are enough to tell a single match from several, so the search stops there.
    m_entries = connection.Prepare("SELECT seq FROM " + name + " WHERE space = $space AND snapshot_id = $id LIMIT 2;");
    // NOT INDEXED: the row is read through the table's own key (seq is its rowid), never an index.
    m_row = connection.Prepare("SELECT space, snapshot_id, " + std::string(m_hasStatus ? "status" : "NULL") + " FROM " +
                               name + " NOT INDEXED WHERE seq = $seq;");
}

ManifestSnapshotKeyLookup::Result ManifestSnapshotKeyLookup::Finder::Find(std::string_view space, std::string_view id) {
    Result result;
    // For a missing table the constructor left both statements unprepared, so they must not be
    // touched.
    if (!m_exists) return result;
    std::vector<std::int64_t> seqs;
    m_entries.Reset();
    m_entries.Bind("$space", space).Bind("$id", id);
    while (m_entries.Step()) seqs.push_back(m_entries.GetInt64(0));
    m_entries.Reset();
    if (seqs.empty()) return result;
    // The key has an entry from here on, so the outcome stays Disagrees until the table's own row
    // has confirmed space and id.
    result.Outcome = Answer::Disagrees;
    if (seqs.size() > 1) return result;
    m_row.Reset();
    m_row.Bind("$seq", seqs.front());
    const bool agrees = m_row.Step() && !m_row.IsNull(0) && !m_row.IsNull(1) && m_row.GetText(0) == space &&
                        m_row.GetText(1) == id;
    if (agrees) {
        result.Outcome = Answer::Found;
        result.Seq = seqs.front();
        if (m_hasStatus && !m_row.IsNull(2)) result.Status = m_row.GetInt64(2);
    }
    m_row.Reset();
    return result;
}

ManifestSnapshotKeyLookup::Result ManifestSnapshotKeyLookup::Find(SqliteConnection& connection,
                                                                  std::string_view table, std::string_view space,
                                                                  std::string_view id) {
    return Finder(connection, table).Find(space, id);
}

bool ManifestSnapshotKeyLookup::HasLongerKey(SqliteConnection& connection, std::string_view table,
                                             std::string_view space, std::string_view id) {
    if (!connection.TableExists(table)) return false;
    const auto bound = UpperBoundOfPrefix(id);
    auto longer = connection.Prepare("SELECT 1 FROM " + std::string(table) +
                                     " WHERE space = $space AND snapshot_id > $id" +
                                     (bound ? " AND snapshot_id < $bound" : "") + " LIMIT 1;");
    longer.Bind("$space", space).Bind("$id", id);
    if (bound) longer.Bind("$bound", *bound);
    return longer.Step();
}

} // namespace kavel
