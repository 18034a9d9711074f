#pragma once
// The check that stands before the deletion of one snapshot, in place of ManifestTablesCheck's
// check of whole tables: it reads only the rows the deletion reads and removes, so that deleting one
// snapshot costs the same at 50,000 snapshots as at 1,000. As there, an index that disagrees with
// its table decides nothing; here that holds of every lookup the deletion makes:
//   - the row deleted: found through the (space, snapshot_id) key and read back by its seq from the
//     table (ManifestSnapshotKeyLookup); a key the index does not hold is looked for in the table
//     itself, and found there it is the index's fault. The row's status is 0, 1 or 2, and every
//     index of snapshots answers exactly that row for its own values (a unique one no other row):
//     the deletion's statements find it through them and remove its entries from each;
//   - the rows the selection read to name it (the newer rows "@N" counted over): every index
//     answers each for its own values;
//   - snapshot_tombstones: the tombstone's key is not one its index gives to another row (and the
//     deletion's transaction checks the tombstone it wrote through every index of that table);
//   - before the selection, the pending rule and the status values: through ix_snapshots_space_status_seq, space by
//     space, a pending row (status 0) older than the newest completed snapshot or tombstone, or a
//     status that is not 0, 1 or 2, each confirmed against the table's row (the same finding as the
//     full check's, with its message), an index entry the table does not back being damage too.
// What an index hides of other rows is not found here (it misleads nothing this deletion does);
// verify, validate, gc, a keep policy and every other removal keep the full check. Every statement ends on
// cancellation (SqliteCancelScope). A missing manifest.db, or table, has nothing to check.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class ManifestRowsCheck {
public:
    ManifestRowsCheck() = delete;

    // Whether every index of table answers the row of seq (read from the table by its rowid) for
    // that row's own values, and a unique index no other row: the first disagreement, or nothing. A
    // row the table does not hold has nothing to answer. Throws SqliteError.
    static std::optional<std::string> FindRowProblem(SqliteConnection& connection, std::string_view table,
                                                     std::int64_t seq);

    // FindRowProblem for many rows of one table on one connection: the table's indexes are read and
    // the statements prepared once, for a run that checks row after row while the schema stays as
    // it is (a deletion of many snapshots under the repository lock).
    class RowChecker {
    public:
        // Reads the indexes of table (none when it does not exist). Throws SqliteError.
        RowChecker(SqliteConnection& connection, std::string_view table);
        ~RowChecker();
        RowChecker(RowChecker&&) noexcept;
        RowChecker& operator=(RowChecker&&) noexcept;
        // As FindRowProblem. Throws SqliteError.
        std::optional<std::string> FindProblem(std::int64_t seq);

    private:
        struct State;
        std::unique_ptr<State> m_state;
    };

    // How a key lookup of (space, id) in table that the table does not back (Answer::Disagrees) is
    // named.
    static std::string KeyProblem(std::string_view table, const std::string& space, const std::string& id);

    // The first problem of the rows of deleting (space, id) after a selection that read the newest
    // newerRowsRead completed snapshots of space before it, or nothing. Throws
    // OperationCanceledError and SqliteError.
    static std::optional<std::string> FindDeletionProblem(SqliteConnection& connection, const std::string& space,
                                                          const std::string& id, std::int64_t newerRowsRead,
                                                          const CancellationToken& token);

    // The status rules through ix_snapshots_space_status_seq: the first problem, or nothing.
    // Throws OperationCanceledError and SqliteError.
    static std::optional<std::string> FindStatusProblem(SqliteConnection& connection, const CancellationToken& token);

    // Each throws ManifestDamagedError naming the first problem (a page SQLite finds damaged
    // included, as ManifestTablesCheck names it), the SqliteError of a check that could not run, or
    // OperationCanceledError, on a read-only connection of manifestDbPath of its own. The status
    // rules need no snapshot named, and so come before the selection; without the index of statuses
    // by space they are ManifestTablesCheck's check of the whole snapshot tables.
    static void RequireStatusRules(const std::string& manifestDbPath, const CancellationToken& token);
    static void RequireDeletion(const std::string& manifestDbPath, const std::string& space, const std::string& id,
                                std::int64_t newerRowsRead, const CancellationToken& token);
};

} // namespace kavel
