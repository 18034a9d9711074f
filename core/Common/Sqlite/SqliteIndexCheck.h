#pragma once
// Whether the indexes of a rowid table hold exactly its rows, in sequential reads only.
// "PRAGMA integrity_check(<table>)" looks every row up in every index of the table: on a table of a
// million rows keyed by hashes that is a million random reads per index, seconds each. This check
// reads the table once and each index once, in file order, and finds for each index:
//   - entries out of order (keys, then the rowid, ascending), and in a unique index two entries
//     with the same key (none of it NULL): a lookup would then miss entries, or find others;
//   - entries that differ from the table's rows: the index's (key, rowid) pairs and the table's
//     rows projected on those columns must be as many and have the same sum of a 64-bit hash of
//     each pair, which a changed, lost, added or moved entry upsets (but for a chance of 2^-64).
// The pages themselves (their structure, free space, overflow chains) are quick_check's to check;
// a page that cannot be read ends the check with SQLite's error. A table with an index this check
// does not model (partial, on an expression, descending, or with a collation other than BINARY)
// gets "PRAGMA integrity_check(<table>)" instead.

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class SqliteIndexCheck {
public:
    SqliteIndexCheck() = delete;

    // The first problem, as "index <index> of <table> <what is wrong>" (or integrity_check's first
    // answer, as SqliteConnection::FindIntegrityProblem gives it); nothing when every index agrees
    // with the table or the table does not exist. Throws SqliteError (a damaged page among them).
    static std::optional<std::string> FindProblem(SqliteConnection& connection, std::string_view table);
};

} // namespace kavel
