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
    if (bound.empty()) return std::nullopt;
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
    return bound;
}

} // namespace

ManifestSnapshotKeyLookup::Result ManifestSnapshotKeyLookup::Find(SqliteConnection& connection,
                                                                  std::string_view table, std::string_view space,
                                                                  std::string_view id) {
    Result result;
    if (!connection.TableExists(table)) return result;
    const std::string name(table);
    std::vector<std::int64_t> seqs;
    {
        auto entries = connection.Prepare("SELECT seq FROM " + name + " WHERE space = $space AND snapshot_id = $id "
                                          "LIMIT 2;");
        entries.Bind("$space", space).Bind("$id", id);
        while (entries.Step()) seqs.push_back(entries.GetInt64(0));
    }
    if (seqs.empty()) return result;
    result.Outcome = Answer::Disagrees;
    if (seqs.size() > 1) return result;
    const bool hasStatus = ManifestDb::ColumnExists(connection, name, "status");
    // NOT INDEXED: the row is read through the table's own key (seq is its rowid), never an index.
    auto row = connection.Prepare("SELECT space, snapshot_id, " + std::string(hasStatus ? "status" : "NULL") +
                                  " FROM " + name + " NOT INDEXED WHERE seq = $seq;");
    row.Bind("$seq", seqs.front());
    if (!row.Step() || row.IsNull(0) || row.IsNull(1) || row.GetText(0) != space || row.GetText(1) != id) {
        return result;
    }
    result.Outcome = Answer::Found;
    result.Seq = seqs.front();
    if (hasStatus && !row.IsNull(2)) result.Status = row.GetInt64(2);
    return result;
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
