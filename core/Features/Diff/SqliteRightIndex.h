#pragma once
// The temporary SQLite index that takes over the right side of a tree diff when memory runs low:
// "kavel-diff-right-<guid>.db" in the system temporary folder, created exclusively with mode 0600,
// private to one diff (no journal, no syncing, exclusive locking) and deleted by Dispose() or the
// destructor.
//
// Table right_entries(path, seq, kind, size, hash, mtimeTicks, linkKind, linkTarget, matched) with
// the index idx_right_matched_seq(matched, seq). The key is path with BINARY collation (ordinal
// diff) or with the registered collation KAVEL_ORDINAL_NOCASE (ignore-case diff); when that
// collation cannot be registered, a column pathKey holds the upper-cased path as the key.
//
// Life: BeginBulkLoad, AddOrUpdate / BulkInsertFrom, EndBulkLoad; BeginCompare,
// TryGetAndMarkMatched, ForEachUnmatchedPath, EndCompare(commit); Dispose. Not thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Diff/DiffRightEntry.h"

namespace kavel {

class SqliteRightIndex {
public:
    static constexpr const char* kCollationName = "KAVEL_ORDINAL_NOCASE";

    // A new index on a new temporary file. allowCollation false forces the folded-key layout of an
    // ignore-case index (used where the collation cannot be registered).
    static std::unique_ptr<SqliteRightIndex> CreateTemp(bool ignoreCase, bool allowCollation = true);
    ~SqliteRightIndex();
    SqliteRightIndex(const SqliteRightIndex&) = delete;
    SqliteRightIndex& operator=(const SqliteRightIndex&) = delete;

    void BeginBulkLoad();
    // Commits the load; its failure (a full disk) is thrown, since the index then misses rows.
    void EndBulkLoad();
    // Stores the entry; for an existing key replaces the six values and keeps path, seq and matched.
    void AddOrUpdate(const std::string& path, const DiffRightEntry& entry, std::int64_t seq);
    // AddOrUpdate for every item visit() gives, with consecutive sequence numbers from firstSeq.
    // Returns the number of items stored.
    std::int64_t BulkInsertFrom(
        const std::function<void(const std::function<void(const std::string&, const DiffRightEntry&)>&)>& items,
        std::int64_t firstSeq);

    void BeginCompare();
    void EndCompare(bool commit) noexcept;
    // The unmatched entry with that key, marked matched; nothing when absent or matched already.
    std::optional<DiffRightEntry> TryGetAndMarkMatched(const std::string& path);
    // The path of every unmatched row by ascending seq.
    void ForEachUnmatchedPath(const CancellationToken& token, const std::function<void(const std::string&)>& visit);

    // Ends both transactions (rolling back an open compare), closes the database and deletes the
    // file. Never throws; runs once.
    void Dispose() noexcept;

    const std::string& Path() const noexcept { return m_path; }
    bool UsesFoldedKey() const noexcept { return m_foldedKey; }

    // The path with every character upper-cased by the simple mapping (the folded-key layout's key).
    static std::string FoldOrdinalIgnoreCaseKey(std::string_view text);

private:
    SqliteRightIndex(std::string path, SqliteConnection connection, bool foldedKey);
    void Prepare();
    static void TryExec(SqliteConnection& connection, std::string_view sql) noexcept;
    static bool IsReturningUnsupported(const SqliteError& error);
    static DiffRightEntry ReadEntry(const SqliteStatement& statement);
    void BindKey(SqliteStatement& statement, const std::string& path) const;

    std::string m_path;
    SqliteConnection m_connection;
    bool m_foldedKey;
    bool m_loadOpen = false;
    bool m_compareOpen = false;
    bool m_disposed = false;
    SqliteStatement m_insert;
    SqliteStatement m_update;
    SqliteStatement m_unmatched;
    SqliteStatement m_lookup;
    SqliteStatement m_mark;
    std::optional<SqliteStatement> m_lookupAndMark;  // dropped when RETURNING is not understood
};

} // namespace kavel
