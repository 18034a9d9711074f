#pragma once
// One snapshot row found by its key, (space, snapshot_id), through the key's index, and checked
// against the table: the row the index points at is read by its seq (the table's own key) and must
// hold that space and id. An index that disagrees with its table (one damaged page of it) thus never
// gives another row; it can still hide a row, so an answer of "no row" through it decides nothing
// that a hidden row would change: the callers then read the table itself, or leave things as they
// are. Costs a few page reads whatever the size of the table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class ManifestSnapshotKeyLookup {
public:
    enum class Answer {
        Found,      // the index names one row, and the table's row of that seq has this key
        NoEntry,    // the index has no entry for the key (the table may still hold such a row)
        Disagrees,  // the index names more than one row, or a row the table does not hold with this key
    };

    struct Result {
        Answer Outcome = Answer::NoEntry;
        std::int64_t Seq = 0;                 // when Found
        std::optional<std::int64_t> Status;   // when Found, and the table has a status column
    };

    ManifestSnapshotKeyLookup() = delete;

    // Find for many keys of one table on one connection: the table's shape is read and the
    // statements prepared once, for a run that looks key after key up while the schema stays as it
    // is (a deletion of many snapshots under the repository lock). Throws SqliteError.
    class Finder {
    public:
        Finder(SqliteConnection& connection, std::string_view table);
        Result Find(std::string_view space, std::string_view id);

    private:
        bool m_exists = false;
        bool m_hasStatus = false;
        SqliteStatement m_entries;
        SqliteStatement m_row;
    };

    // Looks (space, id) up in table ("snapshots" or "snapshot_tombstones"), compared exactly. A
    // table that does not exist has no entry. Throws SqliteError.
    static Result Find(SqliteConnection& connection, std::string_view table, std::string_view space,
                       std::string_view id);

    // Whether the index of table's key holds an entry of space, other than id itself, whose id begins
    // with id (compared exactly): a longer id that id is a prefix of. Throws SqliteError.
    static bool HasLongerKey(SqliteConnection& connection, std::string_view table, std::string_view space,
                             std::string_view id);
};

} // namespace kavel
